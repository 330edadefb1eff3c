"""The settings panel for each workflow step, and their dialogs.

A step panel reads its part of the project when the window builds it, lets
the user edit it, writes it back in SI units in ``save`` and draws the
step's picture in ``view``. The window makes one panel per showing of a
step and drives it through ``build``, ``view``, ``save``, ``leave`` and
``refresh`` (see :class:`Panel`). Entries hold text in display units; the
project holds SI values: ``_s`` turns a stored value into entry text and
``_f`` an entry back into the SI value (or the typed text when it is not a
number, which the project checks report).

:class:`Dialog` is the base of the window's small input dialogs: built,
placed over its parent and waited for in its constructor, so that the
caller reads ``result`` on the next line (None when cancelled).
"""

import copy
import math
import os
import tkinter as tk
from tkinter import filedialog, messagebox, ttk
from tkinter import font as tkfont

import numpy as np

from qorvane import materials
from qorvane.boundary_names import box_problem, name_problem
from qorvane.geostore import (COPY_KINDS, KINDS_2D, KINDS_3D, MODIFY_KINDS, body_bbox, extruded,
                              feature_bbox, geometry_from_spec, import_feature, parse_points,
                              safe_name, uses_import)
from qorvane.geometry import UNITS, find_gmsh, is_generated_name
from qorvane.gui import project as P
from qorvane.gui.project import auto_mesh_size, follow_mesh_size
from qorvane.gui._keytexts import key_text
from qorvane.gui._keytexts import tip as key_tip
from qorvane.gui._dialog import Dialog  # noqa: F401
from qorvane.gui._filenames import _UNNAMED, open_types
from qorvane.gui._pickpoints import pick_points  # noqa: F401
from qorvane.gui._session import study_key
from qorvane.gui._settingswriter import write_settings
from qorvane.gui._viewchoices import BAND_CHOICES, COLOURMAPS, STYLES, VECTORS
from qorvane.gui.i18n import N_, language, text_font, tr, trc
from qorvane.gui._meshbuild import _count, curvature_count, mesh_memory_problem, wall_clustering
from qorvane.gui.runner import dynamics_bodies, face_table
from qorvane.gui.widgets import (PAL, CellTip, CommaRefused, Form, Tooltip, WrapLabel,
                                 column_needs, group, keep_units, num_text, px,
                                 scroll_when_needed, section, set_si, quoted, typed_number,
                                 plain_number, stored_si, stored_text_si, units, value_si)
from qorvane._shown import shown

from qorvane.gui.templates import TEMPLATES
from qorvane import hostreport, naca

__all__ = ["SEPARATE_LABEL", "IMPORT_TYPES", "BAND_CHOICES", "file_types", "pick_points",
           "set_category", "Panel", "AnalysisPanel", "GeometryPanel", "Dialog", "ImportDialog",
           "FaceDialog", "MeshPanel", "MaterialPanel", "LoadsPanel", "SolvePanel", "ResultsPanel"]

SEPARATE_LABEL = {
    "auto": N_("Automatic"),
    True: N_("One set per face (face_1, face_2, ...)"),
    False: N_("One set called 'boundary'"),
}

IMPORT_TYPES = [
    (N_("CAD and surface files"),
     "*.step *.stp *.STEP *.STP *.iges *.igs *.IGES *.IGS *.brep *.brp *.stl *.STL *.qvgeo"),
    ("STEP", "*.step *.stp *.STEP *.STP"),
    ("IGES", "*.iges *.igs *.IGES *.IGS"),
    ("OpenCASCADE BREP", "*.brep *.brp"),
    (N_("STL surface"), "*.stl *.STL"),
    (N_("Qorvane geometry"), "*.qvgeo"),
    (N_("All files"), "*.*"),
]



def file_types(types):
    """``types`` as (translated label, patterns) pairs for a file dialog."""
    out = []
    for label, patterns in types:
        out.append((tr(label), patterns))
    return out


def _s(v):
    """The entry text of a stored value: "" for None, ten significant digits
    for a float, the plain text of anything else.

    >>> [_s(None), _s(0.1 + 0.2), _s(1.5e12), _s(2 / 3), _s(True), _s(3)]
    ['', '0.3', '1.5e+12', '0.6666666667', 'True', '3']
    """
    if v is None:
        return ""
    if isinstance(v, float):
        return num_text(v)
    return str(v)


def _f(var):
    """The SI value of an entry variable, or its stripped text when it holds no number;
    a number field holding no number gives its last number (``stored_si``)."""
    return stored_si(var)


def _rule(read):
    """A field's range check from ``read(value, problems)``, a reader of the run's
    that records its sentences in ``problems``."""
    def check(value):
        problems = []
        read(value, problems)
        return problems
    return check


def _positive(label):
    """The range check of a setting the run reads as a number greater than zero."""
    return _rule(lambda v, problems: P.num(v, label, problems, positive=True))


def _mesh_rule(panel, key, read, label):
    """The range check of the mesh setting ``key``: its rule (``read``, as for
    :func:`_rule`), then the memory a mesh of the project with that value would
    take, in the words Generate refuses it with."""
    def check(value):
        problems = []
        read(value, problems)
        if problems:
            return problems
        p = copy.deepcopy(panel.p)
        p["mesh"][key] = value
        why = mesh_memory_problem(p, hostreport.total_ram(), of_size=True)
        return [tr("{name}: {problem}").format(name=tr(label), problem=why)] if why else []
    return check


def _layer_count(value, problems):
    """Element layers of an extrusion: a whole number from 0 (a free mesh) below a
    million, as the Geometry step stores them."""
    label = N_("Element layers")
    x = P.num(value, label, problems)
    if x is None:
        return
    if x < 0:
        problems.append(tr("{what}: must be zero or more").format(what=tr(label)))
    elif x != int(x):
        problems.append(tr("{name}: must be a whole number").format(name=tr(label)))
    elif x >= _MOST_LAYERS:
        problems.append(tr("{name}: must be at most {n}").format(name=tr(label),
                                                                 n=_MOST_LAYERS - 1))


#: Element layers of an extrusion stay below this count.
_MOST_LAYERS = 1_000_000


def _analysis_rule(panel, key, label):
    """The range check of the solver setting ``key``: the sentences of the project's
    checks about ``label`` for the project with that value, whichever step the checks
    list them under (a QorDyn study's duration is judged with its material)."""
    def check(value):
        p = copy.deepcopy(panel.p)
        p["solver"][key] = value
        name = tr(label)
        # French writes a space before the colon ("Nombre de modes : ...")
        return [m for _step, m in P.check_steps(p) if m.startswith(name)
                and m[len(name):].lstrip(" \u00a0\u202f").startswith(":")]
    return check


def set_category(mesh, name):
    """'faces', 'edges' or 'points' for a set of the mesh."""
    if name in mesh.facet_set_names:
        return "faces" if mesh.dim == 3 else "edges"
    if name.startswith("edge_"):
        return "edges"
    if mesh.dim == 3 and len(mesh.node_set(name)) >= 2:
        return "edges"
    return "points"


# ---------------------------------------------------------------------------
# Step panel base

class Panel:
    """Base of the step panels.

    The window makes a panel per showing of a step, then calls ``build``
    with the inspector frame and ``view``; it calls ``save`` whenever it
    needs the project up to date (any number of times, never assuming the
    panel is about to go) and ``leave`` when another step is shown.
    ``refresh`` rebuilds the step from the project as stored, dropping
    unsaved widget values. ``p`` is looked up at every use: the window
    replaces its project on undo, loading and analysis changes."""

    title = ""
    subtitle = ""

    def __init__(self, app):
        self.app = app
        # the language of the form's labels (see ``gone``)
        self._language = language()
        self._left = False

    @property
    def p(self):
        into = self.__dict__.get("_into")
        return self.app.document.project if into is None else into

    def save_into(self, record):
        """Write the form's fields into ``record`` (a copy of the project) as ``save``
        writes them into the project, also while a run holds the saves back."""
        self._into = record
        try:
            type(self).save(self)
        finally:
            self._into = None

    def gone(self):
        """Whether the form is left, or its labels are of the language before a switch:
        a field's own handler running as the form is destroyed then has nothing to save
        (the step was saved before, in the form's language)."""
        return self._left or language() != self._language

    def build(self, parent):
        section(parent, tr(self.title), tr(self.subtitle) if self.subtitle else "")

    def save(self):
        pass

    def view_choices(self):
        """The form's choices that are the window's, not the project's (what the view
        shows and how), as ``{part: {name: value}}`` for ``take_choices``; None for none."""
        return None

    def take_choices(self, choices):
        """Store ``choices`` (entries of ``view_choices``) where the window keeps them."""

    def view(self):
        pass

    def leave(self):
        self._left = True
        self.app.viewer.set_pick(None)

    def refresh(self):
        # The form is built anew: the user keeps the place they scrolled to (a row
        # added at the foot of a long form stays in view), and a refused text in another
        # field goes with its word in the log.
        app = self.app
        form = getattr(app, "form", None)
        try:
            top = form.view_top()
        except (AttributeError, tk.TclError):
            top = None
        app.refusals_logged()
        app.show_step(app.step, save=False)
        if top:
            try:
                form.show_from(top)
            except tk.TclError:
                pass


def _bind_trace(var, fn):
    var.trace_add("write", lambda *_a: fn())


def _index(labels, text):
    """Position of ``text`` in ``labels``; the first of equal labels wins."""
    return labels.index(text)


# ---------------------------------------------------------------------------
# Analysis

class AnalysisPanel(Panel):
    """What to calculate, 2D or 3D, the project name, the 2D behaviour and
    thickness; or a ready-made example. A change of analysis or dimension
    goes to ``App.set_analysis``, which replaces the project and shows the
    step again."""

    title = N_("Analysis")
    subtitle = N_("Choose what to calculate, or start from a ready-made example.")

    def build(self, parent):
        super().build(parent)
        p = self.p
        a, dim = p["analysis"], p["dim"]
        self.kind = tk.StringVar(parent, a)
        self.dim = tk.StringVar(parent, "%dD" % dim)
        name = p.get("name", "")
        # The stored "Untitled" is the name of no name: shown in the user's language.
        self.name = tk.StringVar(parent, tr(_UNNAMED) if name == _UNNAMED else name)

        g = group(parent, tr("Type of analysis"))
        for key, label, icon, desc in P.ANALYSES:
            b = ttk.Radiobutton(g, text="  " + tr(label), value=key, variable=self.kind,
                                image=self.app.icons.get(icon) or "", compound="left",
                                command=self.changed)
            b.pack(anchor="w", pady=2)
            Tooltip(b, tr(desc))
        desc = next((d for k, _l, _i, d in P.ANALYSES if k == a), "")
        WrapLabel(g, text=tr(desc), style="Muted.TLabel", wraplength=px(330),
                  justify="left").pack(anchor="w", pady=(4, 0))

        g = group(parent, tr("Model"))
        f = Form(g).pack()
        f.combo(trc("model", "Dimension"), self.dim, ["2D", "3D"],
                tr("2D models lie in the x-y plane; 3D models are solids or fluid volumes."),
                self.changed)
        f.entry(tr("Project name"), self.name)
        if dim == 2 and a != "cfd":
            if a in P.STRUCTURAL:
                self.models = [("plane_stress", tr("Plane stress (thin plate)")),
                               ("plane_strain", tr("Plane strain (long body)"))]
                # a stored text the list lacks is shown as it is, and written back unchanged
                stored = p.get("model2d")
                current = dict(self.models).get(stored, self.models[0][1] if stored in (
                    None, "") else str(stored))
                self.model2d = tk.StringVar(parent, current)
                f.combo(tr("2D behaviour"), self.model2d, [lab for _k, lab in self.models],
                        tr("Plane stress for thin plates loaded in their plane; plane strain for "
                           "long bodies such as dams, tunnels or pipes."))
            self.thick = tk.StringVar(parent, _s(p.get("thickness")))
            f.entry(tr("Thickness (out of plane)"), self.thick, "length",
                    check=_positive(N_("Thickness")))
        u = units()
        system = ", ".join(u.unit(k) for k in ("length", "force", "stress"))
        f.note(tr("Units: {system}. Change them in Preferences ({preferences}); the model is "
                  "always stored in SI.").replace("{system}", system)
               .replace("{preferences}", key_text("preferences")))

        g = group(parent, tr("Start from an example"))
        self.tree = ttk.Treeview(g, show="tree", selectmode="browse",
                                 height=min(len(TEMPLATES), 15))
        for i, row in enumerate(TEMPLATES):
            self.tree.insert("", "end", iid=str(i), text="  " + tr(row[0]),
                             image=self.app.icons.get(row[1]) or "")
        self.tree.pack(fill="x")
        self.tree.bind("<Double-1>", lambda e: self.open_template())
        self.tree.bind("<<TreeviewSelect>>", lambda e: self.describe())
        self.desc = WrapLabel(g, text=tr("Select an example to read about it."),
                              style="Muted.TLabel", wraplength=px(330), justify="left")
        self.desc.pack(anchor="w", pady=(6, 0))
        ttk.Button(g, text=tr("Open example"), command=self.open_template).pack(
            side="right", pady=(6, 0))

    def describe(self):
        sel = self.tree.selection()
        if sel:
            self.desc.configure(text=tr(TEMPLATES[int(sel[0])][3]))

    def open_template(self):
        sel = self.tree.selection()
        if not sel:
            messagebox.showinfo(tr("Open example"), tr("Select an example in the list first."),
                                parent=self.app.root)
            return
        i = int(sel[0])
        self.app.console.after_run(lambda: self.app.examples.open_template(i))

    def changed(self):
        self.save()
        kind, dim = self.kind.get(), int(self.dim.get()[0])

        def switch():
            # a name or thickness typed before the pick is a change of its own
            with self.app.console.taking(self):
                self.app.set_analysis(kind, dim)
        self.app.console.after_run(switch)

    def save(self):
        p = self.p
        name = self.name.get().strip()
        stored = p.get("name")
        # a blank name the field shows blank stays as stored: a look stores nothing
        if name or (isinstance(stored, str) and stored.strip()):
            p["name"] = _UNNAMED if not name or name == tr(_UNNAMED) else name
        if hasattr(self, "model2d"):
            text = self.model2d.get()
            p["model2d"] = next((k for k, lab in self.models if lab == text), p.get("model2d"))
        if hasattr(self, "thick"):
            _put(p, "thickness", _f(self.thick))
        self.app.update_title()

    def view(self):
        if self.p["geometry"]["source"] != "file":
            self.app.viewer.sketch(self.p)
        elif self.app.mesh is not None:
            self.app.viewer.mesh(self.app.mesh)


# ---------------------------------------------------------------------------
# Geometry

_OP_LABEL = {"add": N_("add"), "cut": N_("cut"), "intersect": N_("intersect"),
             "modify": N_("modify"), "pattern": N_("repeat")}


def _design():
    """``(Workspace, design_mode)`` of the Design workspace."""
    # loaded on first use, not with the window (start-up time)
    from qorvane.gui._designtree import design_mode
    from qorvane.gui.design import Workspace
    return Workspace, design_mode


def _hole_inside(kind, p):
    """The place and size a new cut of ``kind`` is offered with in the part of
    project ``p``: a round hole (disk, cylinder through the part along z,
    sphere) at the middle of the part's box, a fifth of its smaller side
    across; nothing for other kinds or without a part."""
    dim = 3 if p["dim"] == 3 and not extruded(p["geometry"], 3) else 2
    try:
        lo, hi = (np.asarray(b, dtype=float) for b in body_bbox(copy.deepcopy(p["geometry"]),
                                                                dim))
    except (ValueError, TypeError, KeyError):
        return {}
    span = (hi - lo)[:2]
    if not (np.all(np.isfinite(span)) and np.all(span > 0)):
        return {}
    mid = (lo + hi) / 2

    def g(v):
        return float(format(float(v), ".3g"))

    r = g(0.2 * span.min())
    if kind == "disk":
        return {"xc": g(mid[0]), "yc": g(mid[1]), "r": r}
    if kind == "cylinder" and dim == 3:
        depth = float(hi[2] - lo[2])
        if not depth > 0:
            return {}
        return {"x": g(mid[0]), "y": g(mid[1]), "z": g(lo[2] - 0.1 * depth), "ax": 0.0,
                "ay": 0.0, "az": g(1.2 * depth), "r": r}
    if kind == "sphere" and dim == 3:
        return {"xc": g(mid[0]), "yc": g(mid[1]), "zc": g(mid[2]),
                "r": g(0.2 * (hi - lo).min())}
    return {}


def _follow_part(p, before):
    """The element size of ``p`` follows its part (see ``follow_mesh_size``)."""
    follow_mesh_size(p, before)


def _tunnel_text(g):
    """The one-line summary of the tunnel settings."""
    # loaded on first use, not with the window (start-up time)
    from qorvane.gui.qortunnel import describe
    return describe(g)


class GeometryPanel(Panel):
    """Where the part comes from and its shapes, features, imports and names.

    The "Source" choice picks a simple rectangle or box, a part built from
    shapes, features and imported files, or a ready Gmsh mesh file; the
    section shown follows the stored source. A 3D part built from features
    hands the step to the Design workspace (``ws``) when it is installed and
    Gmsh is found. A shape added after the first is offered inside the part
    (``_hole_inside``), and while the element size is the new project's or
    the one that suited the part, it follows the part (``follow_mesh_size``)."""

    title = N_("Geometry")
    subtitle = N_("Describe the shape, or import a CAD part. Boundaries get names that the "
                  "loads step uses.")
    ws = None

    def build(self, parent):
        Workspace, design_mode = _design()
        super().build(parent)
        g, dim = self.p["geometry"], self.p["dim"]
        self.ws = Workspace(self) if design_mode(self.p) and find_gmsh() else None
        self.source = tk.StringVar(parent, g["source"])
        box = group(parent, tr("Source"))
        for value, text in (("simple", N_("Simple rectangle") if dim == 2 else N_("Simple box")),
                            ("build", N_("Build from shapes or import CAD")),
                            ("file", N_("Use an existing Gmsh mesh file (.msh)"))):
            ttk.Radiobutton(box, text=tr(text), value=value, variable=self.source,
                            command=self.switch).pack(anchor="w")
        src = g["source"]
        if src == "simple":
            s = g["simple"]
            f = Form(group(parent, tr("Size"))).pack()
            self.lx = tk.StringVar(parent, _s(s.get("lx")))
            self.ly = tk.StringVar(parent, _s(s.get("ly")))
            f.entry(tr("Length (x)"), self.lx, "length")
            f.entry(tr("Height (y)"), self.ly, "length")
            names = "left, right, bottom, top"
            if dim == 3:
                self.lz = tk.StringVar(parent, _s(s.get("lz")))
                f.entry(tr("Depth (z)"), self.lz, "length")
                names += ", back, front"
            f.note(tr("Starts at the origin. Boundaries are named {names}.").replace(
                "{names}", names))
        elif src == "build" and self.ws is not None:
            self.ws.open(parent)
            self._design_extras(parent, dim)
        elif src == "build":
            self._build_shapes(parent, dim)
        else:
            f = Form(group(parent, tr("Mesh file"))).pack()
            self.file = tk.StringVar(parent, g.get("file", ""))
            f.entry(tr("File"), self.file)
            f.widget(ttk.Button(f.frame, text=tr("Browse ..."), command=self.browse))
            f.note(tr("Gmsh MSH 2.2 ASCII, in metres. Physical groups become boundary names. "
                      "The structural and thermal solvers need a single element type; CFD "
                      "accepts mixed cells."))
        if self.ws is not None:
            return
        row = ttk.Frame(parent, style="Panel.TFrame")
        row.pack(fill="x", pady=(12, 0))
        ttk.Button(row, text=tr("Preview geometry"), image=self.app.icons.get("geometry") or "",
                   compound="left", command=self.view).pack(side="left")
        if src == "build":
            b = ttk.Button(row, text=tr("Solid preview"), command=self.solid_preview)
            b.pack(side="left", padx=(6, 0))
            Tooltip(b, tr("Build the real shape with Gmsh and show its surface (fillets, "
                          "patterns and cuts included); the outline preview is instant but "
                          "approximate."))

    def _design_extras(self, parent, dim):
        self._build_shapes(parent, dim, tree=False)

    def edit_shape_at(self, i):
        self._edit_index = i
        self.edit_shape()

    def leave(self):
        if self.ws is not None:
            self.ws.close()
        super().leave()

    def _kinds(self):
        p = self.p
        if p["dim"] == 2 or extruded(p["geometry"], p["dim"]):
            return P.SHAPES_2D
        return P.SHAPES_3D

    def _shape_text(self, f, feature_label):
        kind = f["kind"]
        if kind == "cad":
            path = (f.get("params") or {}).get("file") or ""
            ext = os.path.splitext(path)[1][1:].upper()
            return tr("CAD part") + " " + ext
        if kind in feature_label:
            return tr(feature_label[kind])
        return tr(P.SHAPE_LABEL.get(kind, kind))

    def _build_shapes(self, parent, dim, tree=True):
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.features import FEATURE_LABEL, MENU_2D, MENU_3D
        kinds = self._kinds()
        if tree:
            if find_gmsh() is None:
                WrapLabel(parent, text=tr("Gmsh was not found. Install it with: python -m pip "
                                          "install gmsh"),
                          style="Bad.TLabel", wraplength=px(330)).pack(anchor="w", pady=(8, 0))
            box = group(parent, tr("Features, applied from top to bottom"))
            self.shapes = ttk.Treeview(box, columns=("op", "kind"), show="tree headings",
                                       height=7, selectmode="browse")
            for col, text, width in (("#0", N_("Name"), 120), ("op", N_("Operation"), 70),
                                     ("kind", N_("Shape"), 110)):
                self.shapes.heading(col, text=tr(text))
                self.shapes.column(col, width=width, stretch=col == "#0")
            for i, f in enumerate(self.p["geometry"]["features"]):
                op = f.get("op", "add")
                op_text = tr(_OP_LABEL[op]) if op in _OP_LABEL else op
                self.shapes.insert("", "end", iid=str(i), text=shown(f.get("name") or f["kind"]),
                                   values=(op_text, self._shape_text(f, FEATURE_LABEL)))
            _whole_headings(self.shapes)
            self.shapes.pack(fill="x")
            self.shapes.bind("<Double-1>", lambda e: self.edit_shape())
            self.shapes.bind("<<TreeviewSelect>>", lambda e: self._shape_selected())
            self.shape_info = WrapLabel(box, text="", style="Muted.TLabel", wraplength=px(320),
                                        justify="left")
            self.shape_info.pack(anchor="w")
            menus = ttk.Frame(box, style="Panel.TFrame")
            menus.pack(fill="x", pady=(6, 0))
            mb = ttk.Menubutton(menus, text=tr("Add feature"))
            menu = tk.Menu(mb, tearoff=0)
            for row in (MENU_2D if kinds is P.SHAPES_2D else MENU_3D):
                if row is None:
                    menu.add_separator()
                else:
                    label, kind, op = row
                    menu.add_command(label=tr(label),
                                     command=lambda k=kind, o=op: self.add_feature(k, o))
            mb["menu"] = menu
            mb.pack(side="left")
            Tooltip(mb, tr("Sketch-based features (extrude, revolve), fillets, chamfers, "
                           "patterns and mirrors"))
        else:
            box = group(parent, tr("Shapes and imported parts"))
            menus = ttk.Frame(box, style="Panel.TFrame")
            menus.pack(fill="x")
        mb = ttk.Menubutton(menus, text=tr("Add shape"))
        menu = tk.Menu(mb, tearoff=0)
        for kind in kinds:
            menu.add_command(label=tr(P.SHAPE_LABEL[kind]),
                             command=lambda k=kind: self.add_shape(k))
        mb["menu"] = menu
        mb.pack(side="left", padx=(4, 0) if tree else 0)
        if tree:
            buttons = ttk.Frame(box, style="Panel.TFrame")
            buttons.pack(fill="x", pady=(4, 0))
            for col, (text, cmd, tip, weight) in enumerate((
                    (N_("Edit"), self.edit_shape, "", 2), (N_("Remove"), self.remove_shape, "", 2),
                    ("\u25b2", lambda: self.move(-1), N_("Move up"), 1),
                    ("\u25bc", lambda: self.move(1), N_("Move down"), 1))):
                b = ttk.Button(buttons, text=tr(text), command=cmd,
                               **({"width": -3} if weight == 1 else {}))
                b.grid(row=0, column=col, sticky="ew", padx=(0 if col == 0 else 4, 0))
                buttons.columnconfigure(col, weight=weight)
                if tip:
                    Tooltip(b, tr(tip))
            row = ttk.Frame(box, style="Panel.TFrame")
            row.pack(fill="x", pady=(4, 0))
        else:
            row = menus
        b = ttk.Button(row, text=tr("Import ..."), image=self.app.icons.get("import") or "",
                       compound="left", command=self.import_file)
        b.pack(side="left", padx=(0 if tree else 4, 0))
        Tooltip(b, tr("Add a part from a STEP, IGES, BREP or STL file, or open a Qorvane "
                      "geometry (.qvgeo)"))
        files = ttk.Frame(box, style="Panel.TFrame")
        files.pack(fill="x", pady=(4, 0))
        b = ttk.Button(files, text=tr("Open .qvgeo ..."), command=self.app.geometry_files.open_geometry)
        b.pack(side="left")
        Tooltip(b, tr("Replace this geometry with one saved as a Qorvane geometry file"))
        b = ttk.Button(files, text=tr("Save .qvgeo ..."), command=self.app.geometry_files.save_geometry)
        b.pack(side="left", padx=(4, 0))
        Tooltip(b, tr("Save shapes, imported parts (embedded) and names as a Qorvane geometry "
                      "file"))
        self._build_rest(parent, dim)

    def _build_rest(self, parent, dim):
        """The sections below the shape list: the wind tunnel of a flow
        project, the extrusion of 2D profiles (3D) and the boundary names."""
        g = self.p["geometry"]
        if self.p["analysis"] == "cfd":
            box = group(parent, tr("QorDidari (wind and water tunnel)"))
            WrapLabel(box, text=_tunnel_text(g), style="Muted.TLabel", wraplength=px(320),
                      justify="left").pack(anchor="w")
            b = ttk.Button(box, text=tr("QorDidari ..."), image=self.app.icons.get("cfd") or "",
                           compound="left", command=self.open_didari)
            b.pack(anchor="w", pady=(4, 0))
            Tooltip(b, tr("Put the body in a tunnel and get its drag and lift coefficients"))
        if dim == 3:
            ext = g.setdefault("extrude", {"on": False, "depth": 0.1, "layers": 0})
            f = Form(group(parent, tr("Extrude a 2D profile"))).pack()
            self.ext_on = tk.BooleanVar(parent, bool(ext.get("on")))
            f.check(tr("Extrude 2D shapes along z"), self.ext_on,
                    tr("Plates, fins, channels and other prismatic parts. Shapes become 2D "
                       "(rectangle, disk, ellipse, polygon)."), self.toggle_extrude)
            if ext.get("on"):
                self.ext_depth = tk.StringVar(parent, _s(ext.get("depth")))
                self.ext_layers = tk.StringVar(parent, _s(ext.get("layers", 0)))
                f.entry(tr("Depth (z)"), self.ext_depth, "length")
                f.entry(tr("Element layers"), self.ext_layers, number=True, check=_rule(_layer_count),
                        tip=tr("0: mesh the solid freely. n > 0: a swept mesh of n layers "
                               "(hexahedra from a quadrilateral profile mesh, prisms for CFD)."))
        box = group(parent, tr("Boundary names"))
        self.auto = tk.BooleanVar(parent, bool(g.get("auto_names", True)))
        # a built part's faces are named by the project's up axis
        if dim == 3 and g.get("source") == "build" and P.up_axis(self.p) == 2:
            names = "left, right (x), front, back (y), bottom, top (z)"
        elif dim == 3:
            names = "left, right (x), bottom, top (y), back, front (z)"
        else:
            names = "left, right, bottom, top"
        ttk.Checkbutton(box, text=tr("Name boundaries automatically"),
                        variable=self.auto).pack(anchor="w")
        WrapLabel(box, text=tr("Flat outer faces: {names}. Cut surfaces take the name of the cut "
                               "shape.").replace("{names}", names),
                  style="Muted.TLabel", wraplength=px(320), justify="left").pack(anchor="w")
        f = Form(box).pack(pady=(4, 0))
        sep = g.get("separate_faces", "auto")
        self.sep = tk.StringVar(parent, tr(SEPARATE_LABEL.get(sep, SEPARATE_LABEL["auto"])))
        f.combo(tr("Other faces"), self.sep, [tr(lab) for lab in SEPARATE_LABEL.values()],
                tr("Separate sets (face_1, face_2, ...) let you pick any face of an imported "
                   "part. Automatic keeps them separate when the geometry contains an imported "
                   "part."))
        self.entities = tk.BooleanVar(parent, bool(g.get("entity_sets", True)))
        f.check(tr("Make edges and corner points selectable"), self.entities,
                tr("Adds edge_n and point_n sets for supports, point forces and local mesh "
                   "controls."))
        self.names = ttk.Treeview(box, columns=("sel",), show="tree headings", height=3,
                                  selectmode="browse")
        self.names.heading("#0", text=tr("Extra name"))
        self.names.heading("sel", text=tr("Selects"))
        self.names.column("#0", width=110)
        u = units()
        for i, r in enumerate(g.get("names") or []):
            how = r.get("how")
            if how == "box":
                sel = tr("inside box")
            elif how == "faces":
                sel = tr("faces {list}").replace(
                    "{list}", ", ".join(str(n) for n in r.get("faces", [])))
            else:
                try:
                    value = "%.6g %s" % (u.from_si(float(r.get("value")), "length"),
                                         u.unit("length"))
                except (TypeError, ValueError):
                    value = str(r.get("value"))
                sel = tr("plane {axis} = {value}").replace("{axis}", str(how)).replace(
                    "{value}", value)
            self.names.insert("", "end", iid=str(i), text=shown(r.get("name", "")),
                              values=(sel,))
        self.names.pack(fill="x", pady=(6, 0))
        row = ttk.Frame(box, style="Panel.TFrame")
        row.pack(fill="x", pady=(6, 0))
        ttk.Button(row, text=tr("Add name"), command=self.add_name).pack(side="left")
        b = ttk.Button(row, text=tr("Name faces ..."), image=self.app.icons.get("faces") or "",
                       compound="left", command=self.name_faces)
        b.pack(side="left", padx=(4, 0))
        Tooltip(b, tr("Pick faces of the mesh from a list or in the view (each is highlighted) "
                      "and name them"))
        ttk.Button(row, text=tr("Remove"), command=self.remove_name).pack(side="left",
                                                                         padx=(4, 0))

    def add_shape(self, kind):
        fields = self._kinds()[kind]
        n = len(self.p["geometry"]["features"])
        start = {"name": "%s %d" % (tr(P.SHAPE_LABEL[kind]).lower(), n + 1), "kind": kind,
                 "op": "add" if n == 0 else "cut",
                 "params": {key: default for key, _label, default in fields}}
        if n:
            start["params"].update(_hole_inside(kind, self.p))
        rec = ShapeDialog(self.app.root, start, fields, first=n == 0).result
        if rec is None:
            return
        self.save()
        with self.app.console.taking(self):
            before = self._part_size()
            self.p["geometry"]["features"].append(rec)
            _follow_part(self.p, before)
        self.app.changed()
        self.refresh()

    def _part_size(self):
        """The element size that suits the part as it is now."""
        p = self.app.document.project
        return auto_mesh_size(p["geometry"], int(p["dim"]))

    def add_feature(self, kind, op):
        feats = self.p["geometry"]["features"]
        if not feats and op in ("modify", "pattern"):
            messagebox.showinfo(tr("Add feature"),
                                tr("Start with a shape or a sketch feature that adds material."),
                                parent=self.app.root)
            return
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.features import default_feature, edit
        self.save()
        n = len(feats)
        before = []
        rec = edit(self.app, default_feature(kind, op, self.p["dim"], n, feats), n, before)

        def add(features):
            # only after the features the dialog answered on (a fillet's edges were
            # picked on their part; another project may have been opened meanwhile)
            if features[:len(before)] != before:
                return False
            features.append(rec)
        self._after_edit(add, rec)

    def _after_edit(self, apply, rec):
        """Store a feature dialog's answer. The edge dialog leaves the window
        usable, so the step may have changed meanwhile: the project and the
        shown panel are read anew, and a Geometry step shown now is saved and
        rebuilt (this panel may no longer be on screen)."""
        app = self.app
        shown = app.panel if isinstance(app.panel, GeometryPanel) else None
        if shown is not None and shown is not self:
            shown.save()
        before = self._part_size()
        # what was typed into the form shown is a change of its own before the feature
        with app.console.taking(shown or self):
            done = rec and apply(app.document.project["geometry"]["features"]) is not False
            if done:
                _follow_part(app.document.project, before)
        if done:
            app.changed()
        elif rec and rec.get("kind") in MODIFY_KINDS:
            app.log(tr("The fillet or chamfer was not stored: the part its edges were picked "
                       "on has changed since they were listed."), "warn")
        if shown is not None:
            shown.refresh()

    def open_didari(self):
        self.save()
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.qortunnel import DidariDialog
        with self.app.console.taking(self):
            result = DidariDialog(self.app).result
        if result is not None:
            self.app.changed()
        self.refresh()

    def solid_preview(self):
        """Build the true shape with Gmsh and show a coarse surface mesh of
        it; the window's own mesh stays as it is."""
        import shutil
        import tempfile
        self.save()
        p, root = self.p, self.app.root
        g, dim = p["geometry"], p["dim"]
        root.configure(cursor="watch")
        root.update()
        folder = None
        try:
            geo, _names = geometry_from_spec(g, dim)
            lo, hi = np.full(3, np.inf), np.full(3, -np.inf)
            d = 2 if extruded(g, dim) else dim
            for f in g["features"]:
                if f["kind"] in COPY_KINDS or f["kind"] in MODIFY_KINDS or f.get("op", "add") != "add":
                    continue
                a, b = feature_bbox(f, d)
                lo, hi = np.minimum(lo, np.asarray(a, float)), np.maximum(hi, np.asarray(b, float))
            size = float(np.max((hi - lo)[:d])) / 25.0
            if not math.isfinite(size) or size <= 0:
                raise ValueError(tr("No shape adds material, so there is nothing to show: add a "
                                    "shape or feature whose operation is 'add'."))
            folder = tempfile.mkdtemp(prefix="qorpreview_")
            mesh = geo.mesh(size, "tet4" if dim == 3 else "tri3", keep=folder, optimise=False)
        except Exception as e:  # noqa: BLE001 - any failure of the build is the user's message
            root.configure(cursor="")
            messagebox.showerror(tr("Solid preview"),
                                 tr("The shape could not be built:") + "\n\n" + str(e),
                                 parent=root)
            return
        finally:
            if folder is not None:
                shutil.rmtree(folder, ignore_errors=True)
        root.configure(cursor="")
        self.app.viewer.mesh(mesh, title=tr("Solid preview (coarse surface mesh; use Mesh for "
                                            "the analysis mesh)"))

    def _shape_selected(self):
        i = self._sel(self.shapes)
        feats = self.p["geometry"]["features"]
        text = ""
        if i is not None and 0 <= i < len(feats):
            # loaded on first use, not with the window (start-up time)
            from qorvane.gui.features import summary
            text = summary(feats[i])
        self.shape_info.configure(text=text)

    def import_file(self):
        path = filedialog.askopenfilename(parent=self.app.root, title=tr("Import geometry"),
                                          filetypes=open_types(file_types(IMPORT_TYPES)),
                                          initialdir=self.app.settings.get("last_dir") or None)
        if path:
            self.app.geometry_files.import_geometry(path)

    def _sel(self, tree):
        sel = tree.selection()
        return int(sel[0]) if sel else None

    def edit_shape(self):
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.features import FEATURE_LABEL, edit
        i, self._edit_index = getattr(self, "_edit_index", None), None
        if i is None:
            i = self._sel(self.shapes) if hasattr(self, "shapes") else None
        if i is None:
            return
        f = self.p["geometry"]["features"][i]
        if f["kind"] in FEATURE_LABEL:
            self.save()
            before = copy.deepcopy(f)
            made_on = []
            rec = edit(self.app, f, i, made_on)

            def put(features):
                # Only over the record that was edited (an undo meanwhile
                # may have put another one there), after the features the dialog
                # answered on (a fillet's edges were picked on their part).
                if i >= len(features) or features[i] != before or features[:i] != made_on:
                    return False
                features[i] = rec
            self._after_edit(put, rec)
            return
        if f["kind"] in ("cad", "stl"):
            rec = ImportDialog(self.app, (f.get("params") or {}).get("file", ""), f,
                               first=i == 0).result
        else:
            kinds = self._kinds()
            if f["kind"] not in kinds:
                messagebox.showinfo(tr("Edit"), tr("This shape cannot be used here."),
                                    parent=self.app.root)
                return
            rec = ShapeDialog(self.app.root, f, kinds[f["kind"]], first=i == 0).result
        if rec is None:
            return
        self.save()
        with self.app.console.taking(self):
            before = self._part_size()
            self.p["geometry"]["features"][i] = rec
            _follow_part(self.p, before)
        self.app.changed()
        self.refresh()

    def remove_shape(self):
        i = self._sel(self.shapes)
        if i is None:
            return
        self.save()
        with self.app.console.taking(self):
            before = self._part_size()
            del self.p["geometry"]["features"][i]
            _follow_part(self.p, before)
        self.app.changed()
        self.refresh()

    def move(self, d):
        i = self._sel(self.shapes)
        feats = self.p["geometry"]["features"]
        if i is None or not 0 <= i + d < len(feats):
            return
        self.save()
        with self.app.console.taking(self):
            feats[i], feats[i + d] = feats[i + d], feats[i]
        self.app.changed()
        self.refresh()
        panel = self.app.panel
        if getattr(panel, "shapes", None) is not None:
            panel.shapes.selection_set(str(i + d))

    def toggle_extrude(self):
        on = bool(self.ext_on.get())
        allowed = set(KINDS_2D) - {"cad"} if on else set(KINDS_3D)
        g = self.p["geometry"]
        if any(f["kind"] not in allowed for f in g["features"]):
            if not messagebox.askyesno(
                    tr("Extrude a 2D profile"),
                    tr("The current shapes do not fit (an extrusion is drawn with 2D shapes, a "
                       "solid with 3D shapes and imported parts). Remove them?"),
                    parent=self.app.root):
                self.ext_on.set(not on)
                return
        self.save()
        with self.app.console.taking(self):
            g = self.p["geometry"]
            g["features"] = [f for f in g["features"] if f["kind"] in allowed]
            g["extrude"]["on"] = on
            m = self.p["mesh"]
            if on:
                n = g["extrude"].get("layers") or 0
                try:
                    n = int(float(n))
                except (TypeError, ValueError, OverflowError):
                    n = 0
                m["method"] = "swept" if n > 0 else "free"
            elif m.get("method") == "swept":
                m["method"] = "free"
        self.app.changed()
        self.refresh()

    def add_name(self):
        rec = NameDialog(self.app.root, self.p["dim"], self.p["geometry"]).result
        if rec is None:
            return
        self.save()
        with self.app.console.taking(self):
            self.p["geometry"].setdefault("names", []).append(rec)
        self.app.changed()
        self.refresh()

    def name_faces(self):
        self.save()
        self.app.geometry_files.name_faces()

    def remove_name(self):
        i = self._sel(self.names)
        if i is None:
            return
        self.save()
        with self.app.console.taking(self):
            rec = self.p["geometry"]["names"].pop(i)
        self.app.changed()
        if rec.get("how") == "faces":
            self.app.geometry_files.apply_face_names()
        self.refresh()

    def browse(self):
        path = filedialog.askopenfilename(parent=self.app.root, title=tr("Gmsh mesh file"),
                                          filetypes=open_types([(tr("Gmsh mesh"), "*.msh"),
                                                                (tr("All files"), "*.*")]))
        if path:
            self.file.set(path)
            self.save()

    def switch(self):
        self.save()
        p = self.p
        with self.app.console.taking(self):
            p["geometry"]["source"] = self.source.get()
            m = p["mesh"]
            methods = P.method_choices(p)
            if methods and m.get("method", "free") not in methods:
                m["method"] = methods[0]
            _keep_allowed_element(p)
        self.app.changed()
        self.refresh()

    def save_into(self, record):
        # the Design workspace's part is its own, written by its own commands
        if self.ws is None:
            super().save_into(record)

    def save(self):
        g = self.p["geometry"]
        ws = self.ws
        if ws is not None:
            if getattr(ws, "mode", "model") == "drawing" and getattr(ws, "sheet", None) is not None:
                ws.sheet.surface.take_inplace()
                ws.sheet.save_spec()
            if getattr(ws, "mode", "model") != "model":
                return
        src = g["source"]
        if hasattr(self, "lx") and src == "simple":
            s = g["simple"]
            _put(s, "lx", _f(self.lx))
            _put(s, "ly", _f(self.ly))
            if hasattr(self, "lz"):
                _put(s, "lz", _f(self.lz))
        if hasattr(self, "auto") and src == "build":
            g["auto_names"] = bool(self.auto.get())
            text = self.sep.get()
            g["separate_faces"] = next((k for k, lab in SEPARATE_LABEL.items()
                                        if tr(lab) == text), g.get("separate_faces", "auto"))
            g["entity_sets"] = bool(self.entities.get())
        if hasattr(self, "ext_depth") and src == "build":
            self._save_extrusion(g)
        if hasattr(self, "file") and src == "file":
            g["file"] = self.file.get().strip()

    def _save_extrusion(self, g):
        p, m = self.p, self.p["mesh"]
        _put(g["extrude"], "depth", _f(self.ext_depth))
        n = _f(self.ext_layers)
        ok = isinstance(n, float) and 0 <= n < _MOST_LAYERS
        layers = int(n) if ok else 0
        g["extrude"]["layers"] = layers
        if layers > 0:
            m["method"] = "swept"
            # An analysis with no element that can be swept keeps its element;
            # the Mesh step says so.
            if m.get("element") not in ("hex8", "prism6") and P.element_choices(
                    p["analysis"], p["dim"], "build", "swept"):
                m["element"] = "hex8"
        elif m.get("method") == "swept":
            m["method"] = "free"
            allowed = P.element_choices(p["analysis"], p["dim"], "build", "free")
            if allowed and m.get("element") not in allowed:
                m["element"] = allowed[0]

    def view(self):
        self.save()
        app, g = self.app, self.p["geometry"]
        if self.ws is not None and g["source"] == "build":
            self.ws.view()
            return
        current = app.mesh is not None and app.mesh_key == app.current_mesh_key()
        if g["source"] == "file" and app.mesh is not None:
            app.viewer.mesh(app.mesh)
        elif g["source"] == "build" and uses_import(g) and current:
            app.viewer.mesh(app.mesh, title=tr("Imported geometry, as meshed"))
        else:
            app.viewer.sketch(self.p)


# ---------------------------------------------------------------------------
# Dialog base

def _keep_allowed_element(p):
    """Make the mesh's element one that the analysis, dimension, source and
    meshing method allow (the first of them when it is not)."""
    m = p["mesh"]
    allowed = P.element_choices(p["analysis"], p["dim"], p["geometry"]["source"],
                                m.get("method", "free"))
    if allowed and m.get("element") not in allowed:
        m["element"] = allowed[0]


def _points_to_display(text):
    """A point list stored in metres as text in the display length unit;
    text that is not a point list comes back unchanged."""
    try:
        pts = parse_points(text)
    except ValueError:
        return text
    u = units()
    return ", ".join("%s %s" % (num_text(u.from_si(x, "length")), num_text(u.from_si(y, "length")))
                     for x, y in pts)


def _points_to_si(text):
    """A point list typed in the display length unit as text in metres.
    Raises the point list's ValueError, whose message is for the user."""
    u = units()
    return ", ".join("%s %s" % (num_text(u.to_si(x, "length")), num_text(u.to_si(y, "length")))
                     for x, y in parse_points(text))


def _err_line(form):
    return form.note("", style="Bad.TLabel")


class ShapeDialog(Dialog):
    """One primitive shape: name, operation and a row per parameter of its
    kind (``spec``: (key, label, default) triples). Lengths are shown in the
    display unit and kept in metres; angles in degrees; the polygon's points
    as text. ``result`` is {"name", "kind", "op", "params"}."""

    def __init__(self, parent, feature, spec, first=False):
        kind = feature["kind"]
        super().__init__(parent, tr(P.SHAPE_LABEL.get(kind, kind)))
        self.feature, self.spec = feature, spec
        f = Form(self.body).pack()
        self.name = tk.StringVar(self, feature.get("name", ""))
        f.entry(tr("Name"), self.name,
                tip=tr("Cut shapes give their name to the surface they leave behind."))
        self.ops = [("add", tr("add")), ("cut", tr("cut")), ("intersect", tr("intersect"))]
        if first:
            self.ops = self.ops[:1]
        self.op = tk.StringVar(self, dict(self.ops).get(feature.get("op", "add"), tr("add")))
        f.combo(tr("Operation"), self.op, [lab for _k, lab in self.ops],
                tr("add: join to the body; cut: remove from it; intersect: keep the overlap."))
        self.vars = {}
        params = feature["params"]
        for key, label, default in spec:
            value = params.get(key, default)
            if key == "points":
                var = tk.StringVar(self, _points_to_display(str(value)))
                # left as shown, the list keeps its text in metres (as widgets.value_si)
                var._shown = (var.get(), value)
                f.entry("%s (%s)" % (tr(label), units().unit("length")), var, width=22)
            elif key in P.TEXT_PARAMS:
                var = tk.StringVar(self, str(value))
                f.entry(tr(label), var)
            elif key in P.ANGLE_PARAMS:
                var = tk.StringVar(self, _s(value))
                f.entry(tr(label), var)
            else:
                var = tk.StringVar(self, _s(value))
                f.entry(tr(label), var, "length")
            self.vars[key] = var
        self.err = _err_line(f)
        self.buttons()
        self.run()

    def _fail(self, text):
        self.err.configure(text=text)

    def ok(self):
        params = {}
        for key, label, _default in self.spec:
            var = self.vars[key]
            name = tr(label)
            if key == "points":
                try:
                    params[key] = _points_to_si(var.get().strip())
                except ValueError as e:
                    return self._fail(str(e))
                if var.get() == var._shown[0]:
                    params[key] = var._shown[1]
            elif key in P.TEXT_PARAMS:
                params[key] = var.get().strip()
                if self.feature["kind"] == "naca":
                    try:
                        naca.parse(params[key])
                    except ValueError as e:
                        return self._fail(str(e))
            elif key in P.ANGLE_PARAMS:
                try:
                    params[key] = plain_number(var.get(), name, any_language=True)
                except ValueError as exc:
                    return self._fail(str(exc))
            else:
                v = value_si(var)
                if not isinstance(v, float):
                    return self._fail(tr("{name}: '{value}' is not a number").replace(
                        "{name}", name).replace("{value}", v))
                if key in P.POSITIVE and v <= 0:
                    return self._fail(tr("{name}: must be greater than zero").replace(
                        "{name}", name))
                if key in P.NON_NEGATIVE and v < 0:
                    return self._fail(tr("{name}: cannot be negative").replace("{name}", name))
                params[key] = v
        name = self.name.get().strip() or self.feature["kind"]
        op = next(k for k, lab in self.ops if lab == self.op.get())
        self.result = {"name": name, "kind": self.feature["kind"], "op": op, "params": params}
        self.destroy()


def _quote_name(name):
    """A boundary name as a refusal quotes it: its start, between quotes."""
    return "'%s'" % quoted(name)


class NameDialog(Dialog):
    """"Name a boundary": a name for every boundary part on a coordinate
    plane or entirely inside a box. ``result`` is {"name", "how": "x", "y"
    or "z", "value"} or {"name", "how": "box", "box"} (metres). The name and
    the box pass the rule of ``boundary_names`` against ``geometry`` (the
    specification the record goes into), as a script's ``Study.name`` does."""

    def __init__(self, parent, dim, geometry=None):
        super().__init__(parent, tr("Name a boundary"))
        self.dim = dim
        self.spec = geometry if geometry is not None else {"names": []}
        f = Form(self.body).pack()
        self.name = tk.StringVar(self, "")
        self.hows = [("x", tr("plane x =")), ("y", tr("plane y ="))]
        if dim == 3:
            self.hows.append(("z", tr("plane z =")))
        self.hows.append(("box", tr("inside box")))
        self.how = tk.StringVar(self, self.hows[0][1])
        self.value = tk.StringVar(self, "0")
        self.box = [tk.StringVar(self, t) for t in ("0", "0", "-1", "1", "1", "1")]
        f.entry(tr("Name"), self.name)
        f.combo(tr("Select"), self.how, [lab for _k, lab in self.hows])
        f.entry(tr("Value"), self.value, "length")
        f.vector(tr("Box minimum"), self.box[:3], "length")
        f.vector(tr("Box maximum"), self.box[3:], "length")
        f.note(tr("A plane selects every boundary part lying on it. A box selects every boundary "
                  "part entirely inside it."))
        self.err = _err_line(f)
        self.buttons()
        self.run()

    def ok(self):
        if not self.name.get().strip():
            self.err.configure(text=tr("Enter a name"))
            return
        name = safe_name(self.name.get())
        if is_generated_name(name):
            self.err.configure(text=tr("'{name}' is the name of a set the mesh makes itself: "
                                       "choose another name").replace("{name}", quoted(name)))
            return
        how = next(k for k, lab in self.hows if lab == self.how.get())
        values = [value_si(v) for v in (self.box if how == "box" else [self.value])]
        if not all(isinstance(v, float) for v in values):
            self.err.configure(text=tr("Enter numbers for the selection"))
            return
        typed = self.name.get().strip()
        # the rule's sentences in the window's language, the names quoted as it cuts them
        problem = name_problem(self.spec, self.dim, typed, tr, _quote_name, quoted)
        if problem is None and how == "box":
            # the box's numbers as typed, in the display unit of lengths
            problem = box_problem(self.spec, self.dim, typed, values, tr, _quote_name,
                                  lambda v: num_text(units().from_si(v, "length")))
        if problem:
            self.err.configure(text=problem)
            return
        if how == "box":
            self.result = {"name": name, "how": "box", "box": values}
        else:
            self.result = {"name": name, "how": how, "value": values[0]}
        self.destroy()


class ImportDialog(Dialog):
    """Options for an imported CAD or STL part; measures the file on OK.

    ``result`` is the import feature that ``import_feature`` makes (kind
    "cad" or "stl") with the chosen operation; a file that cannot be read or
    does not suit the project is reported inside the dialog. ``dim`` is the
    dimension of the project the part goes into (the open one's by default: an
    import that switches the project asks before the switch is made)."""

    def __init__(self, app, path, feature=None, first=False, dim=None):
        base = os.path.basename(path)
        super().__init__(app.root, tr("Import {file}").replace("{file}", base))
        self.app, self.path = app, path
        self.dim = int(app.document.project["dim"] if dim is None else dim)
        ext = os.path.splitext(path)[1].lower()
        self.stl = ext == ".stl"
        self.step_like = ext in (".step", ".stp", ".iges", ".igs")
        q = dict((feature or {}).get("params") or {})
        f = Form(self.body).pack()
        f.note(path, wrap=380)
        self.name = tk.StringVar(self, (feature or {}).get("name") or os.path.splitext(base)[0])
        f.entry(tr("Name"), self.name,
                tip=tr("Cut parts give their name to the surface they leave behind."))
        self.ops = [("add", tr("add")), ("cut", tr("cut")), ("intersect", tr("intersect"))]
        if first or self.stl:
            self.ops = self.ops[:1]
        self.op = tk.StringVar(self, dict(self.ops).get((feature or {}).get("op", "add"),
                                                        tr("add")))
        f.combo(tr("Operation"), self.op, [lab for _k, lab in self.ops],
                tr("add: join to the body; cut: remove from it; intersect: keep the overlap."))
        if self.step_like:
            self.units = tk.StringVar(self, "auto")
            f.note(tr("Units: read from the file and converted to metres."))
        else:
            stored = q.get("units")
            default = "mm" if self.stl else "m"
            self.units = tk.StringVar(self, stored if stored in UNITS else default)
            f.combo(tr("Units in the file"), self.units, list(UNITS),
                    tr("STL and BREP files store plain numbers; say which unit they are in."))
        self.scale = tk.StringVar(self, _s(q.get("scale", 1.0)))
        f.entry(tr("Extra scale factor"), self.scale,
                tip=tr("1 keeps the size. Applied after the unit conversion."))
        if self.stl:
            self.angle = tk.StringVar(self, _s(q.get("angle", 40.0)))
            f.entry(tr("Feature angle"), self.angle, "\u00b0",
                    tr("Faces are split where neighbouring triangles meet at a sharper angle "
                       "than this."))
            self.remesh = tk.BooleanVar(self, bool(q.get("remesh", True)))
            f.check(tr("Remesh the surface at the chosen element size"), self.remesh,
                    tr("Off: the STL triangles themselves become the surface mesh (exact shape, "
                       "but their size and quality decide the mesh)."))
        else:
            self.heal = tk.BooleanVar(self, bool(q.get("heal", True)))
            f.check(tr("Repair small edges and faces, sew faces into solids"), self.heal)
        self.err = f.note("", style="Bad.TLabel", wrap=380)
        self.buttons()
        self.run()

    def ok(self):
        # read as the number fields read them: "0,5" in German is a half, and a text
        # whose comma or point may separate thousands ("1.000") is refused in a sentence
        try:
            scale = plain_number(self.scale.get(), tr("Extra scale factor"))
        except CommaRefused as e:
            self.err.configure(text=str(e))
            return
        except ValueError:
            scale = float("nan")
        if not scale > 0:
            self.err.configure(text=tr("The scale factor must be a positive number"))
            return
        options = {"units": self.units.get(), "scale": scale}
        if self.stl:
            try:
                options["angle"] = plain_number(self.angle.get(), tr("Feature angle"))
            except CommaRefused as e:
                self.err.configure(text=str(e))
                return
            except ValueError:
                self.err.configure(text=tr("The feature angle must be a number of degrees"))
                return
            options["remesh"] = bool(self.remesh.get())
        else:
            options["heal"] = bool(self.heal.get())
        self.err.configure(text=tr("Reading the file ..."))
        self.configure(cursor="watch")
        self.update()
        try:
            rec = import_feature(self.path, self.dim,
                                 name=self.name.get().strip() or None, **options)
        except Exception as e:  # noqa: BLE001 - every failure of the read is the user's message
            self.configure(cursor="")
            self.err.configure(text=str(e))
            return
        rec["op"] = next(k for k, lab in self.ops if lab == self.op.get())
        self.result = rec
        self.destroy()


def _numbered(name, prefix):
    """Whether ``name`` is ``prefix`` followed by a whole number (face_3)."""
    return name.startswith(prefix) and name[len(prefix):].isdigit()


def _set_order(name):
    head, _sep, tail = name.partition("_")
    last = name.rsplit("_", 1)[-1]
    number = 0
    if "_" in name and last.isdigit():
        try:
            number = int(tail)
        except ValueError:
            number = int(last)
    return head, number


class EntityList:
    """A multi-selection list of mesh sets with size and position, linked to
    the view: the selection is lit in the view, and a click on the model
    selects the picked set (Ctrl or Shift adds or removes it). The owner
    turns picking off when it closes (``stop_picking``). The sets listed are
    of the mesh the list was filled from; once another mesh is the window's
    (another project opened meanwhile), the list neither lights nor picks."""

    def __init__(self, dialog, parent, app, names, height=12):
        self.dialog, self.app = dialog, app
        frame = ttk.Frame(parent, style="Panel.TFrame")
        frame.pack(fill="both", expand=True, pady=(6, 0))
        self.list = tk.Listbox(frame, selectmode="extended", height=height, width=62,
                               exportselection=False, font=text_font(), activestyle="none",
                               background=PAL["panel"], foreground=PAL["ink"],
                               selectbackground=PAL["accent"], selectforeground=PAL["on_accent"])
        bar = ttk.Scrollbar(frame, orient="vertical", command=self.list.yview)
        self.list.configure(yscrollcommand=bar.set)
        self.list.pack(side="left", fill="both", expand=True)
        bar.pack(side="left", fill="y")
        self.list.bind("<<ListboxSelect>>", lambda e: self.show())
        self.rows = []
        self.fill(names)

    def fill(self, names, mesh=None):
        mesh = self.app.mesh if mesh is None else mesh
        self.mesh, u = mesh, units()
        self.list.delete(0, "end")
        self.rows = []
        facet = set(mesh.facet_set_names)
        table = {name: (measure, centre) for name, measure, centre in face_table(mesh)}

        def num(x):
            return "%.4g" % x

        for name in sorted(names, key=_set_order):
            if name in facet and name in table:
                measure, centre = table[name]
                if mesh.dim == 3:
                    size = "%s %s²" % (num(measure / u.to_si(1.0, "length") ** 2),
                                       u.unit("length"))
                else:
                    size = "%s %s" % (num(u.from_si(measure, "length")), u.unit("length"))
            else:
                try:
                    idx = np.asarray(mesh.node_set(name), dtype=np.int64)
                except ValueError:
                    continue
                centre = np.asarray(mesh.nodes)[idx].mean(axis=0)
                size = tr("{n} nodes").replace("{n}", str(len(idx))) if len(idx) >= 2 else ""
            where = ", ".join(num(u.from_si(float(c), "length")) for c in list(centre)[:mesh.dim])
            self.list.insert("end", f"{name:<10} {size:>16}   ({where})")
            self.rows.append(name)
        self._pick()

    def refill(self, names, mesh):
        """``fill`` with ``names`` of ``mesh``, the rows still listed staying selected."""
        kept = self.selected()
        self.fill(names, mesh)
        self.reselect(kept)

    def reselect(self, names):
        """Select the rows of ``names`` still listed, lit in the view."""
        for i, name in enumerate(self.rows):
            if name in names:
                self.list.selection_set(i)
        self.show()

    def _pick(self):
        if self.mesh is self.app.mesh:
            self.app.viewer.set_pick(self.picked, pick_points(self.mesh, self.rows))

    @staticmethod
    def picking_of(viewer):
        """The open list, or dialog of its own kind (the fillet and chamfer edges), whose
        picking ``viewer`` holds, or None: each of them can ``take_picking_back``."""
        owner = getattr(getattr(viewer, "pick", None), "__self__", None)
        return owner if callable(getattr(owner, "take_picking_back", None)) else None

    def take_picking_back(self):
        """Pick in the view again, as before the step shown under the dialog was built
        anew (an undo, a Python line): its form's leaving turned picking off."""
        try:
            alive = bool(self.list.winfo_exists())
        except tk.TclError:
            alive = False
        if alive:
            self._pick()

    def stop_picking(self):
        """Turn the view's picking off if it is still this list's: a step or a Design
        form shown while the dialog was open has picking of its own, which stays.
        Returns whether the picking was this list's."""
        viewer = self.app.viewer
        if getattr(viewer, "pick", self.picked) == self.picked:
            viewer.set_pick(None)
            return True
        return False

    def selected(self):
        return [self.rows[i] for i in self.list.curselection()]

    def show(self):
        names = self.selected()
        if not names or self.mesh is not self.app.mesh:
            return
        self.app.viewer.mesh(self.mesh, highlight=names)
        self._pick()

    def picked(self, name, additive):
        if name not in self.rows:
            return
        i = self.rows.index(name)
        if not additive:
            self.list.selection_clear(0, "end")
        if additive and self.list.selection_includes(i):
            self.list.selection_clear(i)
        else:
            self.list.selection_set(i)
        self.list.see(i)
        self.show()


class MeshLineage:
    """What a mesh and the meshes made from it by renaming its faces share (their
    ``renamed_from``): the faces a dialog listed on one keep their numbers on the others."""


def same_mesh(a, b):
    """Whether the meshes ``a`` and ``b`` are one, or one made from the other by renaming
    its faces."""
    if a is b:
        return True
    lineage = getattr(a, "renamed_from", None)
    return lineage is not None and lineage is getattr(b, "renamed_from", None)


class FaceDialog(Dialog):
    """Pick numbered faces of the current mesh, see them highlighted, and name them.

    Not modal: the view stays usable and its clicks select in the list.
    Each name becomes a {"name", "how": "faces", "faces"} entry of the
    geometry's "names", and the window renames the mesh's faces at once."""

    def __init__(self, app):
        super().__init__(app.root, tr("Name faces"))
        self.app = app
        # the faces listed are those of this mesh
        self._mesh = app.mesh
        WrapLabel(self.body, text=tr("Select faces in the list (Ctrl or Shift for several) or "
                                     "click them in the view (Ctrl-click to add). The selection "
                                     "is shown in orange."),
                  style="Muted.TLabel", wraplength=px(460), justify="left").pack(anchor="w")
        self.entities = EntityList(self, self.body, app, self._names(), height=14)
        f = Form(self.body).pack(pady=(8, 0))
        self.name = tk.StringVar(self, "")
        f.entry(tr("Name for the selection"), self.name)
        self.err = _err_line(f)
        row = ttk.Frame(self.body, style="Panel.TFrame")
        row.pack(fill="x", pady=(8, 0))
        ttk.Button(row, text=tr("Close"), command=self.close).pack(side="right")
        ttk.Button(row, text=tr("Name selected faces"), style="Primary.TButton",
                   command=self.ok).pack(side="right", padx=(0, 6))
        self.bind("<Escape>", lambda e: self.close())
        self.protocol("WM_DELETE_WINDOW", self.close)
        if not self.entities.rows:
            self.err.configure(text=tr("Every face already has a name."))
        self.run(modal=False)

    def _names(self):
        # Only numbered faces: a boundary the user named "face_inlet" is a name.
        return [n for n in self.app.mesh.facet_set_names if _numbered(n, "face_")]

    def follow(self, mesh):
        """List the faces of ``mesh``, the dialog's mesh with its faces renamed meanwhile
        (an undo or a Python line took a name back): the faces still listed stay selected."""
        self._mesh = mesh
        self.entities.refill(self._names(), mesh)

    def ok(self):
        app = self.app
        if app.mesh is not self._mesh or app.mesh_key != app.current_mesh_key():
            # another project opened, the analysis changed or a new mesh made meanwhile
            self.err.configure(text=tr("The faces listed are of a mesh that is no longer the "
                                       "current one: close this window and choose Name faces "
                                       "again."))
            return
        faces = self.entities.selected()
        if not faces:
            self.err.configure(text=tr("Select at least one face"))
            return
        if not self.name.get().strip():
            self.err.configure(text=tr("Enter a name"))
            return
        name = safe_name(self.name.get())
        numbers = sorted(int(f.split("_", 1)[1]) for f in faces)
        names = app.document.project["geometry"].setdefault("names", [])
        entry = next((r for r in names if r.get("how") == "faces"
                      and safe_name(r.get("name", "")) == name), None)
        if entry is not None:
            entry["faces"] = sorted(set(entry.get("faces", [])) | set(numbers))
        elif name in app.mesh.sets:
            self.err.configure(text=tr("'{name}' is already used by another boundary: choose "
                                       "another name").replace("{name}", name))
            return
        elif is_generated_name(name):
            self.err.configure(text=tr("'{name}' is the name of a set the mesh makes itself: "
                                       "choose another name").replace("{name}", quoted(name)))
            return
        else:
            names.append({"name": name, "how": "faces", "faces": numbers})
        app.changed()
        app.geometry_files.apply_face_names()
        self._mesh = app.mesh
        app.viewer.mesh(app.mesh, highlight=name)
        self.name.set("")
        self.err.configure(text="")
        self.entities.fill(self._names())

    def close(self):
        self.entities.stop_picking()
        self.destroy()
        # the window stayed usable: a number typed meanwhile is taken in first, and a
        # feature or sketch begun meanwhile in the Design workspace stays open
        self.app.form_taken()
        self.app.workspaces.show_step_anew(self.app.step)


class BoxDialog(Dialog):
    """"Refine inside a box": ``result`` is {"box": six floats in metres
    (minimum corner, then maximum), "size": metres}."""

    def __init__(self, master, dim):
        super().__init__(master, tr("Refine inside a box"))
        f = Form(self.body).pack()
        self.box = [tk.StringVar(self, t)
                    for t in ("0", "0", "-1" if dim == 2 else "0", "1", "1", "1")]
        self.size = tk.StringVar(self, "")
        f.vector(tr("Box minimum (x y z)"), self.box[:3], "length")
        f.vector(tr("Box maximum (x y z)"), self.box[3:], "length")
        f.entry(tr("Element size inside"), self.size, "length")
        self.err = _err_line(f)
        self.buttons()
        self.run()

    def ok(self):
        values = [value_si(v) for v in self.box]
        size = value_si(self.size)
        good = all(isinstance(v, float) for v in values + [size])
        good = good and size > 0 and all(values[i] < values[i + 3] for i in range(3))
        if not good:
            self.err.configure(text=tr("Enter a box with minimum below maximum and a positive "
                                       "size"))
            return
        self.result = {"box": values, "size": size}
        self.destroy()


class LocalDialog(Dialog):
    """"Local mesh control": an element size near chosen numbered faces,
    edges or points of the current mesh, or a number of elements along
    chosen edges, picked in a list or in the view. Blocks its caller while
    the view keeps taking clicks (no input grab)."""

    def __init__(self, app):
        super().__init__(app.root, tr("Local mesh control"))
        self.app = app
        # the entities listed are those of this mesh, whichever the window holds later
        self._mesh = app.mesh
        dim = app.document.project["dim"]
        f = Form(self.body).pack()
        self.types = [("size", tr("Element size near the selection")),
                      ("divisions", tr("Number of elements along edges"))]
        self.type = tk.StringVar(self, self.types[0][1])
        f.combo(tr("Control"), self.type, [lab for _k, lab in self.types], command=self.retype)
        if dim == 3:
            self.cats = [("faces", tr("Faces")), ("edges", tr("Edges")), ("points", tr("Points"))]
        else:
            self.cats = [("faces", tr("Edges")), ("points", tr("Points"))]
        self.cat = tk.StringVar(self, self.cats[0][1])
        self.cat_box = f.combo(tr("Apply to"), self.cat, [lab for _k, lab in self.cats],
                               command=self.recat)
        ttk.Label(self.body, text=tr("Select in the list or click in the view (Ctrl-click to "
                                     "add)."), style="Muted.TLabel").pack(anchor="w", pady=(6, 0))
        self.entities = EntityList(self, self.body, app, [], height=10)
        f = Form(self.body).pack(pady=(8, 0))
        self.size, self.dist = tk.StringVar(self, ""), tk.StringVar(self, "")
        self.n, self.prog = tk.StringVar(self, "10"), tk.StringVar(self, "1")
        self.size_row = f.entry(tr("Element size"), self.size, "length")
        self.dist_row = f.entry(tr("Grows to normal size over"), self.dist, "length",
                                tr("Blank or 0: three times the element size."))
        self.n_row = f.entry(tr("Elements along each edge"), self.n)
        self.prog_row = f.entry(tr("Growth ratio along the edge"), self.prog,
                                tip=tr("1 for equal elements."))
        self.err = _err_line(f)
        self.buttons()
        cancel = self.body.winfo_children()[-1].winfo_children()[0]
        cancel.configure(command=self.cancel)
        self.bind("<Escape>", lambda e: self.cancel())
        self.protocol("WM_DELETE_WINDOW", self.cancel)
        self.recat()
        self.retype()
        self.run(modal=False)
        self.wait_window(self)

    def _key(self, pairs, label):
        return next(k for k, lab in pairs if lab == label)

    def recat(self):
        key = self._key(self.cats, self.cat.get())
        mesh = self._mesh
        if key == "faces":
            names = [n for n in mesh.facet_set_names if _numbered(n, "face_")]
        elif key == "edges":
            names = [n for n in mesh.node_set_names if _numbered(n, "edge_")]
        else:
            names = [n for n in mesh.node_set_names if _numbered(n, "point_")]
        self.entities.fill(names, mesh)
        self.err.configure(text="" if names else tr(
            "No numbered entities of this kind in the mesh. In the Geometry step, choose one set "
            "per face and make edges and points selectable, then mesh again."))

    def follow(self, mesh):
        """List the entities of ``mesh``, the dialog's mesh with its faces renamed meanwhile
        (a face named, or a name taken back): the rows still listed stay selected."""
        kept = self.entities.selected()
        self._mesh = mesh
        self.recat()
        self.entities.reselect(kept)

    def retype(self):
        div = self._key(self.types, self.type.get()) == "divisions"
        for row, on in ((self.size_row, not div), (self.dist_row, not div), (self.n_row, div),
                        (self.prog_row, div)):
            row.configure(state="normal" if on else "disabled")
        if div:
            self.cat.set(tr("Edges"))
            self.cat_box.configure(state="disabled")
            self.recat()
        else:
            self.cat_box.configure(state="readonly")

    def ok(self):
        names = self.entities.selected()
        if not names:
            self.err.configure(text=tr("Select at least one entity"))
            return
        tags = sorted(int(n.split("_")[1]) for n in names)
        kind = self._key(self.cats, self.cat.get())
        if self._key(self.types, self.type.get()) == "divisions":
            try:
                # read as the number fields read them ("1,2" in German; "1.000" refused)
                n = plain_number(self.n.get(), tr("Elements along each edge"))
                prog = plain_number(self.prog.get(), tr("Growth ratio along the edge"))
                # 2.7 was taken as 2 elements, where the mesh of a script rounds to 3
                bad = not math.isfinite(n) or n < 1 or n != int(n) or not prog > 0
            except CommaRefused as e:
                self.err.configure(text=str(e))
                return
            except ValueError:
                bad = True
            if bad:
                self.err.configure(text=tr("Enter a whole number of elements and a positive "
                                           "growth ratio"))
                return
            self.result = {"type": "divisions", "kind": "edges", "tags": tags, "n": int(n),
                           "progression": prog}
        else:
            with self.as_shown():
                size = value_si(self.size)
                dist = 0.0 if not self.dist.get().strip() else value_si(self.dist)
            if not (isinstance(size, float) and size > 0 and isinstance(dist, float)
                    and dist >= 0):
                self.err.configure(text=tr("Enter a positive element size (and a distance that "
                                           "is not negative)"))
                return
            self.result = {"type": "size", "kind": kind, "tags": tags, "size": size,
                           "distance": dist}
        self.ended_picking = self.entities.stop_picking()
        self.destroy()

    def cancel(self):
        self.ended_picking = self.entities.stop_picking()
        self.destroy()


# ---------------------------------------------------------------------------
# Mesh

def _g(x, digits):
    """``x`` in printf's general format with ``digits`` significant digits."""
    return "%.*g" % (digits, float(x))


class MeshPanel(Panel):
    """Meshing method, element type, divisions or algorithm and, for a part
    built from shapes, sizing, local controls, refinements and the boundary
    layer of 2D flow walls; the "Generate mesh" button and the mesh quality.

    Building corrects a stored method or element that the project no longer
    allows to the first allowed one, without marking the project changed."""

    title = N_("Mesh")
    subtitle = N_("Split the geometry into elements. Finer meshes are more accurate and slower.")

    def build(self, parent):
        super().build(parent)
        p, app = self.p, self.app
        m, g, dim = p["mesh"], p["geometry"], p["dim"]
        src = g["source"]
        if src == "file":
            WrapLabel(parent, text=tr("The mesh comes from the file chosen in the Geometry step."),
                      style="Muted.TLabel", wraplength=px(330)).pack(anchor="w")
        else:
            f = Form(group(parent, tr("Method and elements"))).pack()
            methods = P.method_choices(p)
            if methods:
                if m.get("method", "free") not in methods:
                    m["method"] = methods[0]
                self.methods = list(methods)
                self.method = tk.StringVar(parent, tr(P.METHODS[m["method"]]))
                # the method as the form shows it (see ``method_changed``)
                self._method_shown = self.method.get()
                tip = tr(P.METHOD_TIPS[m["method"]])
                f.combo(tr("Method"), self.method, [tr(P.METHODS[k]) for k in methods], tip,
                        self.method_changed)
                f.note(tip)
            method = m.get("method", "free")
            choices = P.element_choices(p["analysis"], dim, src, method)
            if choices and m.get("element") not in choices:
                m["element"] = choices[0]
            self.choices = list(choices)
            self.element = tk.StringVar(parent, tr(P.ELEMENT_LABEL.get(m.get("element"), "")))
            # the element names are long: the field takes the form's width under its label
            f.combo(tr("Element type"), self.element, [tr(P.ELEMENT_LABEL[k]) for k in choices],
                    tr("Quadratic elements (tri6, quad9, tet10) give much better stresses for "
                       "the same mesh."), below=True, command=self._element_picked)
            if not choices:
                f.note(tr("No element type of this analysis can be swept: set the extrusion's "
                          "element layers to 0 in the Geometry step."), style="Bad.TLabel")
            if src == "simple":
                self.nx, self.ny, self.nz = (tk.StringVar(parent, _s(m.get(k)))
                                             for k in ("nx", "ny", "nz"))
                labels = {"x": tr("Divisions along x"), "y": tr("Divisions along y"),
                          "z": tr("Divisions along z")}
                for a in "xyz"[:dim]:
                    # the run's label of the count ("Divisions x")
                    run = "Divisions " + a
                    f.entry(labels[a], getattr(self, "n" + a), number=True, check=_mesh_rule(
                        self, "n" + a, lambda v, pr, run=run: _count(v, run, pr), run))
                if dim == 2:
                    self.grading = tk.StringVar(parent, _s(m.get("grading", 0.0)))
                    self.grading_entry = f.entry(
                        tr("Wall clustering"), self.grading, number=True,
                        check=_rule(lambda v, pr: wall_clustering(v, self.chosen_element(), pr)),
                        tip=tr("0 for a uniform mesh; 1 to 3 clusters elements towards all "
                               "four walls (tri3 and quad4)."))
                f.note(tr("A simple shape is always meshed as a structured (mapped) grid."))
            else:
                if m.get("method", "free") != "swept":
                    self.algos = list(P.ALGORITHMS[dim])
                    self.algorithm = tk.StringVar(
                        parent, tr(P.ALGORITHM_LABEL.get(m.get("algorithm", "auto"), "")))
                    f.combo(tr("Algorithm"), self.algorithm,
                            [tr(P.ALGORITHM_LABEL[k]) for k in self.algos],
                            tr("Automatic suits most models. HXT is fastest for large 3D meshes; "
                               "MeshAdapt copes with difficult curved faces."))
                self._sizing(parent, m)
                self._local(parent, m)
                self._refine(parent, m)
                if dim == 2 and p["analysis"] == "cfd":
                    self._layer(parent, m)
        ttk.Button(parent, text=tr("Generate mesh"), style="Primary.TButton",
                   image=app.icons.get("mesh") or "", compound="left",
                   command=app.mesher.request).pack(anchor="w", pady=(14, 6))
        WrapLabel(parent, text=app.mesh_info(), style="Muted.TLabel", wraplength=px(330),
                  justify="left").pack(anchor="w")
        if app.mesh is None:
            return
        q = group(parent, tr("Mesh quality"))
        WrapLabel(q, text=app.mesher.quality_text(), style="Panel.TLabel", wraplength=px(320),
                  justify="left").pack(anchor="w")
        row = ttk.Frame(q, style="Panel.TFrame")
        row.pack(fill="x", pady=(6, 0))
        ttk.Button(row, text=tr("Show quality"), image=app.icons.get("quality") or "",
                   compound="left", command=app.mesher.show).pack(side="left")
        ttk.Button(row, text=tr("Show mesh"), command=self.view).pack(side="left", padx=(4, 0))
        ttk.Button(row, text=tr("Export mesh ..."), command=app.mesher.export).pack(
            side="left", padx=(4, 0))

    def chosen_element(self):
        """The element type the form shows chosen (the stored one while it shows none)."""
        labels = [tr(P.ELEMENT_LABEL[k]) for k in self.choices]
        shown = self.element.get()
        return self.choices[_index(labels, shown)] if shown in labels \
            else self.p["mesh"].get("element")

    def _element_picked(self):
        # the wall clustering a linear element took may be refused by the one picked
        entry = getattr(self, "grading_entry", None)
        if entry is not None:
            entry._check_number()

    def _sizing(self, parent, m):
        f = Form(group(parent, tr("Sizing"))).pack()
        self.size = tk.StringVar(parent, _s(m.get("size")))
        self.min_size = tk.StringVar(parent, _s(m.get("min_size", 0.0)))
        self.curvature = tk.StringVar(parent, _s(m.get("curvature", 0)))
        self.optimise = tk.BooleanVar(parent, bool(m.get("optimise", True)))
        f.entry(tr("Element size"), self.size, "length",
                tr("Target edge length away from refined regions."),
                check=_mesh_rule(self, "size", lambda v, pr: P.num(v, N_("Element size"), pr,
                                                                   positive=True),
                                 N_("Element size")))
        f.entry(tr("Smallest size"), self.min_size, "length", tr("0 for no limit."))
        f.entry(tr("Elements per circle"), self.curvature, number=True,
                check=_rule(curvature_count),
                tip=tr("Refines curved edges and faces: the number of elements around a full "
                       "circle (0 = off; 12 to 36 is typical)."))
        f.check(tr("Optimise element shapes after meshing"), self.optimise)

    def _local(self, parent, m):
        box = group(parent, tr("Local mesh controls"))
        WrapLabel(box, text=tr("Element size near chosen faces, edges or points, or a fixed "
                               "number of elements along edges."),
                  style="Muted.TLabel", wraplength=px(320), justify="left").pack(anchor="w")
        self.local = ttk.Treeview(_table_holder(box, (4, 0)), columns=("what", "set"),
                                  show="headings", height=3)
        self.local.heading("what", text=tr("Applies to"))
        self.local.heading("set", text=tr("Setting"))
        for col in ("what", "set"):
            self.local.column(col, width=150)
        u = units()
        words = {"faces": tr("faces") if self.p["dim"] == 3 else tr("edges"),
                 "edges": tr("edges"), "points": tr("points")}
        for i, r in enumerate(m.get("local") or []):
            try:
                what = "%s %s" % (words.get(r.get("kind"), r.get("kind")),
                                  ", ".join(str(t) for t in r.get("tags", [])))
                if r.get("type") == "divisions":
                    setting = tr("{n} elements").replace("{n}", str(r.get("n")))
                    ratio = float(r.get("progression", 1))
                    if ratio != 1:
                        setting += ", x" + _g(ratio, 6)
                else:
                    setting = "%s %s" % (_g(u.from_si(float(r["size"]), "length"), 4),
                                         u.unit("length"))
            except (TypeError, ValueError, KeyError):
                what, setting = str(r.get("kind", "?")), "?"
            self.local.insert("", "end", iid=str(i), values=(what, setting))
        _whole_headings(self.local)
        self.local.pack(fill="x")
        scroll_when_needed(self.local)
        self._add_remove(box, tr("Add ..."), self.add_local, self.remove_local)

    def _add_remove(self, box, add_text, add, remove):
        row = ttk.Frame(box, style="Panel.TFrame")
        row.pack(fill="x", pady=(6, 0))
        ttk.Button(row, text=add_text, command=add).pack(side="left")
        ttk.Button(row, text=tr("Remove"), command=remove).pack(side="left", padx=(4, 0))

    def _refine(self, parent, m):
        u = units()
        sym = u.unit("length")

        def length(x, digits):
            try:
                return _g(u.from_si(float(x), "length"), digits)
            except (TypeError, ValueError):
                return str(x)

        box = group(parent, tr("Refine near named boundaries"))
        self.refine = ttk.Treeview(_table_holder(box), columns=("size", "dist"),
                                   show="tree headings", height=3)
        self.refine.heading("#0", text=tr("Boundary"))
        self.refine.heading("size", text=tr("Size there ({unit})").replace("{unit}", sym))
        self.refine.heading("dist", text=tr("Grows over ({unit})").replace("{unit}", sym))
        self.refine.column("#0", width=100)
        self.refine.column("size", width=110)
        self.refine.column("dist", width=110)
        for i, r in enumerate(m.get("refine") or []):
            self.refine.insert("", "end", iid=str(i), text=shown(r.get("name", "")),
                               values=(length(r.get("size"), 4), length(r.get("distance"), 4)))
        _whole_headings(self.refine)
        self.refine.pack(fill="x")
        scroll_when_needed(self.refine)
        self._add_remove(box, tr("Add"), self.add_refine, self.remove_refine)

        box = group(parent, tr("Refine inside boxes"))
        self.boxes = ttk.Treeview(_table_holder(box), columns=("size",), show="tree headings",
                                  height=2)
        self.boxes.heading("#0", text=tr("Box (min to max)"))
        self.boxes.heading("size", text=tr("Size ({unit})").replace("{unit}", sym))
        self.boxes.column("#0", width=200)
        for i, r in enumerate(m.get("boxes") or []):
            b = list(r.get("box") or [])
            text = "(%s) - (%s)" % (" ".join(length(x, 6) for x in b[:3]),
                                    " ".join(length(x, 6) for x in b[3:]))
            self.boxes.insert("", "end", iid=str(i), text=text,
                              values=(length(r.get("size"), 4),))
        _whole_headings(self.boxes)
        self.boxes.pack(fill="x")
        scroll_when_needed(self.boxes)
        self._add_remove(box, tr("Add"), self.add_box, self.remove_box)

    def _layer(self, parent, m):
        lay = m.get("layer") or {}
        f = Form(group(parent, tr("Boundary layer (CFD walls)"))).pack()
        self.layer_on = tk.BooleanVar(parent, bool(lay.get("on")))
        f.check(tr("Add layers of thin quadrilaterals on a wall"), self.layer_on)
        self.layer_name = tk.StringVar(parent, lay.get("name", ""))
        f.combo(tr("Wall"), self.layer_name, self.app.known_names())
        self.layer_first = tk.StringVar(parent, _s(lay.get("first")))
        self.layer_thick = tk.StringVar(parent, _s(lay.get("thickness")))
        self.layer_ratio = tk.StringVar(parent, _s(lay.get("ratio")))
        f.entry(tr("First layer"), self.layer_first, "length")
        f.entry(tr("Total thickness"), self.layer_thick, "length")
        f.entry(tr("Growth ratio"), self.layer_ratio, number=True,
                check=_positive(N_("Growth ratio")))

    def method_changed(self):
        # what was typed is taken with the method the form showed before the pick (a run
        # that holds the form may have changed the project's since), then the pick is a
        # change of its own
        chosen, shown = self.method.get(), self.__dict__.get("_method_shown")
        if shown is not None and shown != chosen:
            self.method.set(shown)
            self.save()
            self.method.set(chosen)
        with self.app.console.taking(self):
            self.save()
            _keep_allowed_element(self.p)
        self.app.changed()
        self.refresh()

    def add_local(self):
        app = self.app
        if app.mesh is None or app.mesh_key != app.current_mesh_key():
            if not messagebox.askyesno(tr("Local mesh control"),
                                       tr("Entities are picked on the current mesh. Generate the "
                                          "mesh first?"), parent=app.root):
                return
            self.save()

            def then():
                if app.workspaces.editing():
                    # a feature or sketch begun in the Design workspace while the mesh was
                    # made stays open; the record joins from the dialog's OK
                    app.workspaces.show_step_anew(app.step)
                else:
                    app.show_step("mesh", save=False)
                self._open_local()
            # as Generate mesh: a refused text holds the mesh back
            app.mesher.request(then=then)
            return
        self._open_local()

    def _open_local(self):
        app = self.app
        mesh = app.mesh
        dialog = LocalDialog(app)
        rec = dialog.result
        try:
            if not app.root.winfo_exists():
                return
        except tk.TclError:     # the window was closed while the dialog was open
            return
        # a row selected in the dialog after another step was shown took that step's
        # picking in the view, which the step shown anew gives back
        taken = getattr(dialog, "ended_picking", False)
        # the window stays usable while the dialog is open: another project opened, the
        # analysis changed, a step switched to or a new mesh made meanwhile
        # a mesh whose faces were only renamed meanwhile has the faces picked on it
        if not same_mesh(app.mesh, mesh) or app.mesh_key != app.current_mesh_key():
            if rec is not None:
                app.log(tr("The local mesh control was not added: the mesh it was picked on "
                           "is no longer the current one."), "warn")
            return
        if app.panel is not self:
            # this form has gone (and was saved as it went, or the project was replaced by
            # an undo): the record joins the project and the step shown now is built anew,
            # a feature or sketch being edited in the Design workspace kept open
            if rec is not None:
                app.form_taken()
                app.document.project["mesh"].setdefault("local", []).append(rec)
                app.changed()
                app.workspaces.show_step_anew(app.step)
            elif taken:
                app.form_taken()
                app.workspaces.show_step_anew(app.step)
            return
        if rec is None:
            # the form shown anew after the picking keeps what it showed (a size being
            # typed went with it)
            before = study_key(self.p)
            self.save()
            if study_key(self.p) != before:
                self.app.changed()
            self.refresh()
            return
        self._append("local", rec)

    def _append(self, key, rec):
        if rec is None:
            return
        self.save()
        with self.app.console.taking(self):
            self.p["mesh"].setdefault(key, []).append(rec)
        self.app.changed()
        self.refresh()
        panel = self.app.panel
        if isinstance(panel, MeshPanel):
            panel._show_row(key, len(panel.p["mesh"][key]) - 1)

    def _show_row(self, key, i):
        """Select row ``i`` of the table of the records ``key`` (the table has the
        list's name) and scroll the table to it."""
        tree = getattr(self, key, None)
        iid = str(i)
        if tree is None or not tree.exists(iid):
            return
        tree.update_idletasks()
        tree.selection_set(iid)
        tree.focus(iid)
        tree.see(iid)

    def _remove(self, tree, key):
        sel = tree.selection()
        if not sel:
            return
        self.save()
        with self.app.console.taking(self):
            del self.p["mesh"][key][int(sel[0])]
        self.app.changed()
        self.refresh()

    def remove_local(self):
        self._remove(self.local, "local")

    def add_refine(self):
        self._append("refine", RefineDialog(self.app.root, self.app.known_names()).result)

    def remove_refine(self):
        self._remove(self.refine, "refine")

    def add_box(self):
        self._append("boxes", BoxDialog(self.app.root, self.p["dim"]).result)

    def remove_box(self):
        self._remove(self.boxes, "boxes")

    def save(self):
        m = self.p["mesh"]
        for name, keys, table in (("method", "methods", P.METHODS),
                                  ("element", "choices", P.ELEMENT_LABEL),
                                  ("algorithm", "algos", P.ALGORITHM_LABEL)):
            if hasattr(self, name):
                keys = getattr(self, keys)
                labels = [tr(table[k]) for k in keys]
                shown = getattr(self, name).get()
                # a value this version does not know shows no label and stays as stored
                if shown in labels:
                    m[name] = keys[_index(labels, shown)]
        for name in ("nx", "ny", "nz", "grading", "size", "min_size", "curvature"):
            if hasattr(self, name):
                value = _f(getattr(self, name))
                if name[0] == "n" and isinstance(value, float) and not math.isfinite(value):
                    # a typed "nan" or "1e999" stays text: a file holding a count that is
                    # not a finite number is refused at open, text goes to the mesh check
                    value = getattr(self, name).get().strip()
                _put(m, name, _whole(value) if name[0] in "nc" else value)
        if hasattr(self, "optimise"):
            m["optimise"] = bool(self.optimise.get())
        if hasattr(self, "layer_on"):
            lay = m.get("layer") or {}
            m["layer"] = {"on": bool(self.layer_on.get()), "name": self.layer_name.get(),
                          "first": _kept(lay.get("first"), _f(self.layer_first)),
                          "thickness": _kept(lay.get("thickness"), _f(self.layer_thick)),
                          "ratio": _kept(lay.get("ratio"), _f(self.layer_ratio))}

    def view(self):
        app = self.app
        if app.mesh is not None:
            app.viewer.mesh(app.mesh)
        elif self.p["geometry"]["source"] != "file":
            if not _show_design(self):
                app.viewer.sketch(self.p)
        else:
            app.viewer.message(tr("No mesh yet"), tr("Press Generate mesh."))


def _scale_problem(text, kept="auto"):
    """Why the deformation scale ``text`` is refused, or "": it is "auto" (or blank),
    or a finite number (a decimal comma read as the language writes it). A refused
    text leaves the view at the scale it had, ``kept``.

    >>> [_scale_problem(t) for t in ("auto", " ", "50", "-2")]
    ['', '', '', '']
    >>> _scale_problem("big", "50")
    "Deformation scale: 'big' is neither a number nor 'auto'. The view keeps 50."
    """
    text = str(text).strip()
    if text in ("", "auto"):
        return ""
    v, _why = typed_number(text)
    if v is not None and math.isfinite(v):
        return ""
    return tr("{name}: '{text}' is neither a number nor 'auto'. The view keeps "
              "{kept}.").format(name=tr("Deformation scale"), text=quoted(text),
                                kept=quoted(kept))


def _scale_text(text, kept="auto"):
    """The deformation scale the view state stores for the field text ``text``:
    "auto", the number, or ``kept`` where the text is refused (:func:`_scale_problem`)."""
    text = str(text).strip() or "auto"
    if _scale_problem(text, kept):
        return kept
    return text if text == "auto" else num_text(typed_number(text)[0])


def _whole_headings(tree):
    """Keep each column of ``tree`` at least as wide as its heading text: a column
    narrower than that is widened, and a table narrower than its columns takes
    the room from the columns that stretch, down to their headings."""
    style = ttk.Style(tree)
    font = tkfont.Font(font=style.lookup("Treeview.Heading", "font")
                       or style.lookup("Heading", "font") or "TkHeadingFont")
    cols = (["#0"] if "tree" in str(tree.cget("show")) else []) + list(tree["columns"])
    for c in cols:
        need = font.measure(tree.heading(c, "text")) + px(10)
        tree.column(c, minwidth=need)
        if int(tree.column(c, "width")) < need:
            tree.column(c, width=need)


def _table_holder(box, pady=0):
    """A frame across ``box`` for one table and the scroll bar it shows when its rows
    outgrow it (the bar then stands beside the table only)."""
    holder = ttk.Frame(box, style="Panel.TFrame")
    holder.pack(fill="x", pady=pady)
    return holder


def _show_design(panel):
    """Show the designed part of ``panel``'s project as the Design workspace builds it
    (from the window's shared cache when it is there) until a mesh is made; False when
    the project is no design."""
    Workspace, design_mode = _design()
    if Workspace is None or not design_mode(panel.p) or find_gmsh() is None:
        return False
    # loaded on first use, not with the window (start-up time)
    from qorvane.gui.design import Builder
    app = panel.app
    g = copy.deepcopy(panel.p["geometry"])

    def shown(mm):
        if app.panel is not panel or app.mesh is not None:
            return
        if mm is None or isinstance(mm, BaseException):
            app.viewer.sketch(panel.p)
        else:
            app.viewer.solid(mm, title=tr("The designed part: press Generate mesh"))

    panel._builder = Builder(app)
    panel._builder.get(g, shown)
    return True


class RefineDialog(Dialog):
    """"Refine near a boundary": ``result`` is {"name", "size", "distance"}
    (metres, both positive; the name made safe for a set name)."""

    def __init__(self, parent, names):
        super().__init__(parent, tr("Refine near a boundary"))
        f = Form(self.body).pack()
        self.name = tk.StringVar(self, names[0] if names else "")
        if names:
            f.combo(tr("Boundary"), self.name, list(names))
        else:
            f.entry(tr("Boundary"), self.name)
        self.size, self.dist = tk.StringVar(self, ""), tk.StringVar(self, "")
        f.entry(tr("Element size there"), self.size, "length")
        f.entry(tr("Grows to normal size over"), self.dist, "length")
        self.err = _err_line(f)
        self.buttons()
        self.run()

    def ok(self):
        size, dist = value_si(self.size), value_si(self.dist)
        if not (isinstance(size, float) and isinstance(dist, float) and size > 0 and dist > 0):
            self.err.configure(text=tr("Enter two positive numbers"))
            return
        if not self.name.get().strip():
            self.err.configure(text=tr("Choose a boundary"))
            return
        self.result = {"name": safe_name(self.name.get()), "size": size, "distance": dist}
        self.destroy()


# ---------------------------------------------------------------------------
# Material

_PLASTIC = N_("Plastic (von Mises, linear hardening)")
_PLY = N_("Unidirectional ply")


class MaterialPanel(Panel):
    """The solid (an orthotropic ply included) or, for flow, the fluid.

    Every keystroke reaches the project: the write trace of each field
    saves the form (values in SI), updates the name line and, when the
    material really changed, calls ``App.changed``. The library material the
    form started from (``origin``: the section's name when the library has
    it, or the one chosen in the library dialog) names the material while
    every shown value is the library's; a value that differs makes it
    "Custom", and typing the library's values back gives the name back. Only
    a save that writes a value renames: a project whose values differ from the
    library's material of that name keeps the name until a value is edited. A
    refused text (a number field keeps its last number) changes nothing."""

    title = N_("Material")

    def build(self, parent):
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.library import COMPOSITE_ROWS, FLUID_ROWS, SOLID_ROWS
        p = self.p
        analysis = p["analysis"]
        self.fluid = analysis == "cfd"
        self.subtitle = N_("Properties of the fluid.") if self.fluid else N_(
            "Properties of the solid.")
        super().build(parent)
        sec = p["fluid"] if self.fluid else p["material"]
        first = group(parent, tr("Fluid") if self.fluid else tr("Solid"))
        top = ttk.Frame(first, style="Panel.TFrame")
        top.pack(fill="x")
        self.name_label = WrapLabel(top, text="", style="Panel.TLabel", wraplength=px(230),
                                    justify="left")
        self.name_label.pack(side="left", fill="x", expand=True)
        ttk.Button(top, text=tr("Library..."), image=self.app.icons.get("material") or "",
                   compound="left", command=self.open_library).pack(side="right")
        self.vars = {}
        self.entries = {}
        rows = {k: (label, kind) for k, label, kind in
                (FLUID_ROWS if self.fluid else list(SOLID_ROWS) + list(COMPOSITE_ROWS))}
        self.composite = False if self.fluid else bool(materials.is_composite(sec))
        elastic = (N_("Elastic"), ["E", "nu", "density"])
        thermal = (N_("Thermal"), ["conductivity", "specific_heat", "thermal_expansion"])
        if self.fluid:
            groups = [(None, ["density", "viscosity", "conductivity", "specific_heat",
                              "expansion", "reference_temperature"])]
        elif self.composite:
            groups = [(_PLY, ["E1", "E2", "nu12", "G12", "nu23", "density"]),
                      (N_("Ply strengths"), ["Xt", "Xc", "Yt", "Yc", "S"]),
                      (N_("Thermal"), ["alpha1", "alpha2"])]
        else:
            groups = [elastic, (_PLASTIC, ["yield_stress", "hardening"]), thermal]
            if analysis == "thermal":
                groups = [thermal, elastic]
            elif analysis == "plastic":
                groups = [elastic, (_PLASTIC, ["yield_stress", "ultimate", "hardening"]), thermal]
            elif analysis != "static":
                groups = [elastic, thermal]
        for title, keys in groups:
            card = first if title is None else group(parent, tr(title))
            f = Form(card).pack()
            for key in keys:
                label, kind = rows[key]
                var = tk.StringVar(parent, _s(sec.get(key)))
                self.vars[key] = var
                self.entries[key] = f.entry(
                    tr(label), var, kind or "", self._tip(key), number=True,
                    check=lambda v, k=key: P.property_problems(k, v, self.fluid))
            if title == _PLASTIC:
                f.note(tr("Yield and hardening drive the elastoplastic method; the tensile and "
                          "yield strengths give the fatigue estimates."))
            if title == _PLY:
                self.angle = tk.StringVar(parent, _s(p.get("material_angle", 0.0)))
                f.entry(tr("Fibre angle"), self.angle, "",
                        tr("Degrees from the x axis to the fibres, about z."), number=True)
                _bind_trace(self.angle, self.after_edit)
                f.note(tr("The ply is modelled as an orthotropic solid (3D, plane stress or plane "
                          "strain). For laminates of several plies use shells or the Python "
                          "module qorvane.composites."))
        self.info = WrapLabel(parent, text="", style="Muted.TLabel", wraplength=px(330),
                              justify="left")
        self.info.pack(anchor="w", pady=(6, 0))
        name = sec.get("name") or ""
        self.origin = (name if materials.find(name, "fluid" if self.fluid else "solid")
                       is not None else None)
        # the values as the form shows them, with all their digits (see ``save``)
        self.built = {k: sec.get(k) for k in self.vars}
        for var in self.vars.values():
            _bind_trace(var, self.after_edit)
        self.show_name()

    def _tip(self, key):
        if key == "hardening":
            return tr("Slope of yield stress against equivalent plastic strain; 0 is perfectly "
                      "plastic.")
        if key == "expansion":
            return tr("Only with gravity and the energy equation (buoyancy).")
        if key == "thermal_expansion":
            return tr("Used by static and buckling analyses when a temperature change is applied "
                      "(Loads and supports step).")
        if key == "specific_heat":
            return tr("Only with the energy equation.") if self.fluid else tr(
                "Kept with the material; steady conduction needs only the conductivity.")
        return ""

    def _entry(self):
        return self.p["fluid"] if self.fluid else self.p["material"]

    def show_name(self):
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.library import (COMPOSITE_ROWS, FLUID_ROWS, SOLID_ROWS, assumed_keys,
                                         material_name)
        sec = self._entry()
        name = sec.get("name") or "Custom"
        kind = "fluid" if self.fluid else "solid"
        rec = materials.find(name, kind)
        self.name_label.configure(text=material_name(name, kind))
        note = tr(P.SOLID_NOTE)
        if rec is None:
            self.info.configure(text=note)
            return
        source = tr("Source: {source}").replace("{source}", str(rec.get("source") or ""))
        source = source.rstrip(".") + "."
        assumed = [k for k in assumed_keys(rec) if k in self.vars]
        extra = ""
        if assumed:
            labels = {}
            for k, label, _kind in list(FLUID_ROWS) + list(SOLID_ROWS) + list(COMPOSITE_ROWS):
                labels[k] = tr(label)
            names = ", ".join(labels[k] if k == "nu" else labels[k].lower() for k in assumed)
            extra = " " + tr("Assumed or estimated: {names}.").replace("{names}", names)
        self.info.configure(text=source + extra + " " + note)

    def open_library(self):
        # loaded on first use, not with the window (start-up time)
        from qorvane.gui.library import LibraryDialog, apply_to
        sec = self._entry()
        rec = LibraryDialog(self.app.root, "fluid" if self.fluid else "solid",
                            sec.get("name")).run()
        if rec is None:
            return
        # what was typed into the form goes in first: the choice is a change over it
        self.save()
        was = getattr(self, "composite", False)
        with self.app.console.taking(self):
            apply_to(sec, rec)
        self.built = {k: sec.get(k) for k in self.vars}
        self.origin = rec.get("name")
        if not self.fluid and bool(materials.is_composite(rec)) != was:
            self.app.changed()
            self.refresh()
            return
        self._loading = True
        try:
            for key, var in self.vars.items():
                set_si(var, rec.get(key))
                # The chosen value is the one the project keeps, also where the field
                # refuses it (a custom material may hold any number): the field is marked
                # and says so, and no value of the material before comes back in its place.
                var._accepted = var.get()
                self.entries[key]._check_number()
        finally:
            self._loading = False
        self.show_name()
        # a form held by a Python tab run judges what is typed next against the choice
        self.app.console.built(self)
        self.app.changed()

    def after_edit(self):
        # a field judged as the form goes (a language switch) writes nothing: the step was
        # saved before, in the language its fields were typed in
        if getattr(self, "_loading", False) or self.gone():
            return
        before = copy.deepcopy((self._entry(), self.p.get("material_angle")))
        self.save()
        if (self._entry(), self.p.get("material_angle")) != before:
            self.show_name()
            self.app.changed()

    def save(self):
        sec = self._entry()
        edited = False
        built = getattr(self, "built", {})
        for key, var in self.vars.items():
            # A field showing the value it was filled with keeps that value's digits: typing
            # over it stores the blank met on the way, and a refused text then gives back
            # the field's ten digits (757575757.5757576 came back as 757575757.6).
            value = _kept(built.get(key), None if not var.get().strip() else _f(var))
            stored = sec.get(key)
            if not (_same_number(stored, value) or (stored in (None, "") and value in (None, ""))):
                # stored exactly: a value within a millionth of the one stored is the value
                # the field shows (a number met while typing "7.57576e+08." went back to
                # 757575757.6 only within the tolerance of a rename)
                sec[key] = value
                edited = edited or not _same(stored, value)
        if getattr(self, "composite", False) and hasattr(self, "angle"):
            angle = _f(self.angle) if self.angle.get().strip() else 0.0
            if not _same(self.p.get("material_angle"), angle):
                self.p["material_angle"] = angle
        if not edited:
            # Only an edited value renames the material: a project whose values differ
            # from a library material of its name (the library's copy edited since) keeps
            # its name while the step is only looked at and left.
            return
        kind = "fluid" if self.fluid else "solid"
        name = sec.get("name") or ""
        origin = getattr(self, "origin", None)
        if origin is not None and name in (origin, "Custom"):
            rec = materials.find(origin, kind)
            if rec is not None:
                same = all(_same(rec.get(k), sec.get(k)) for k in self.vars)
                sec["name"] = origin if same else "Custom"
            return
        rec = materials.find(name, kind)
        if rec is not None and any(not _same(rec.get(k), sec.get(k)) for k in self.vars):
            sec["name"] = "Custom"

    def view(self):
        MeshPanel.view(self)


def _same(a, b):
    """Whether a typed value ``b`` is the stored ``a`` for saving: both blank,
    or numbers within a relative 1e-6.

    >>> [_same(None, ""), _same(0, 0.0), _same("2.5", 2.5), _same("x", "x"), _same(None, 0)]
    [True, True, True, False, False]
    """
    if (a is None or a == "") and (b is None or b == ""):
        return True
    try:
        x, y = float(a), float(b)
    except (TypeError, ValueError, OverflowError):  # a whole number beyond any float too
        return False
    return abs(x - y) <= 1e-6 * max(abs(x), abs(y), 1e-300)


def _same_number(a, b):
    """Whether ``a`` and ``b`` (numbers or number texts) are the same number exactly.

    >>> [_same_number(1e5, "100000"), _same_number("1e5", "100000"), _same_number(1 / 3, "0.3")]
    [True, True, False]
    """
    try:
        return float(a) == float(b)
    except (TypeError, ValueError, OverflowError):
        return False


def _as_shown(old, new):
    """Whether the form's value ``new`` is the stored ``old`` as its field showed it:
    both blank, or two numbers that are equal or have the same ten-digit field text.
    A stored count stays a whole number and a stored value keeps its digits.

    >>> [_as_shown(100, 100.0), _as_shown(0.1 + 0.2, 0.3), _as_shown(None, ""),
    ...  _as_shown(100, 101.0), _as_shown(1.0, 1.0000001), _as_shown(True, 1.0)]
    [True, True, True, False, False, False]
    """
    if (old is None or old == "") and (new is None or new == ""):
        return True
    if isinstance(old, bool) or isinstance(new, bool):
        return False
    if not (isinstance(old, (int, float)) and isinstance(new, (int, float))):
        return False
    if old == new:
        return True
    try:
        return num_text(old) == num_text(new)
    except OverflowError:  # a whole number beyond any float
        return False


def _kept(old, new):
    """The value a save stores for a field now holding ``new`` where ``old`` is stored:
    ``old`` itself while the field shows it unchanged (:func:`_as_shown`)."""
    return old if _as_shown(old, new) else new


def _beside_shown(old, shown):
    """The vector of three a form stores from the components ``shown`` of its fields over
    the stored ``old``: while they are the stored ones (a look), the components it does
    not show (z of a 2D study) stay as stored, so that a look does not write 0 over a z
    the checks refuse; once one is entered anew, the vector is the one the form shows,
    as the check's sentence for that z asks ("enter Gravity again"). Missing ones are 0.

    >>> [_beside_shown([0, -9.81, -2], [0, -9.81]), _beside_shown([0, -9.81, -2], [1.0, -9.81]),
    ...  _beside_shown([0, -9.81], [1.0, 0.0])]
    [[0, -9.81, -2], [1.0, -9.81, 0.0], [1.0, 0.0, 0.0]]
    """
    out = shown + old[len(shown):3] if shown == old[:len(shown)] else list(shown)
    return out + [0.0] * (3 - len(out))


def _put(sec, key, value):
    """Store ``value`` under ``key`` of ``sec`` unless the field shows the stored value
    unchanged: a project only looked at keeps its record as it was."""
    if not _as_shown(sec.get(key), value):
        sec[key] = value


def _whole(x):
    """A count as the project stores it: a finite whole float as an int, anything
    else (a fraction, a text) as it is, for the checks to report.

    >>> [_whole(100.0), _whole(2.5), _whole("x"), _whole(float("inf"))]
    [100, 2.5, 'x', inf]
    """
    if isinstance(x, float) and math.isfinite(x) and x == int(x):
        return int(x)
    return x


# ---------------------------------------------------------------------------
# Loads and supports

_CATEGORY_TEXT = {"faces": N_("Faces"), "edges": N_("Edges"), "points": N_("Points")}


# Out-of-plane components of conditions: neither edited nor shown in a 2D study.
_PLANE_HIDDEN = ("uz", "fz", "tz", "vz")


class LoadsPanel(Panel):
    """Conditions on the boundaries of the mesh and loads on the whole body.

    The boundary tree lists the mesh's named sets by category with the text
    of their conditions; selecting one (in the tree or in the view) opens
    its condition form. Each edit is stored at once in "bcs" (as SI text)
    and marks the project changed. Only browsing a boundary that has no
    condition yet stores nothing: its record is made at the first edit, so
    that looking around leaves the solved set-up as it was."""

    title = N_("Loads and supports")
    subtitle = N_("Pick a boundary in the list or click it in the view (it lights up in orange), "
                  "then choose its condition.")

    def build(self, parent):
        super().build(parent)
        self.current = None
        app, p = self.app, self.p
        mesh = app.mesh
        if mesh is None:
            WrapLabel(parent, text=tr("Generate the mesh first: the boundary names come from it."),
                      style="Muted.TLabel", wraplength=px(330), justify="left").pack(
                anchor="w", pady=6)
            ttk.Button(parent, text=tr("Generate mesh"), image=app.icons.get("mesh") or "",
                       compound="left", command=app.mesher.request).pack(anchor="w")
            return
        self.types_all = P.BC_TYPES[P.bc_family(p["analysis"])]
        sets = [s for s in mesh.facet_set_names if s != "domain"]
        if p["analysis"] != "cfd":
            sets += list(mesh.node_set_names)
        self.sets = sets
        box = group(parent, tr("Boundaries"))
        n = len(sets)
        self.tree = ttk.Treeview(box, columns=("cond",), show="tree headings",
                                 selectmode="browse", height=min(max(n, 2), 8) + 2)
        self.tree.heading("#0", text=tr("Boundary"))
        self.tree.heading("cond", text=tr("Condition"))
        self.tree.column("#0", width=120, stretch=False)
        # the condition fills what the names leave and is never scrolled out of
        # sight: a text it cuts shows whole in a tip
        self.tree.column("cond", width=px(110), minwidth=px(60), stretch=True)
        self.tree.clip_columns = ("cond",)
        self.tree.cell_tip = CellTip(self.tree)
        cats = {}
        for s in sets:
            cats.setdefault(set_category(mesh, s), []).append(s)
        if len(cats) >= 2:
            for cat in ("faces", "edges", "points"):
                names = cats.get(cat)
                if not names:
                    continue
                row = "#" + cat
                self.tree.insert("", "end", iid=row, text=tr(_CATEGORY_TEXT[cat]),
                                 open=not (cat == "points" and len(names) >= 12))
                for s in names:
                    self.tree.insert(row, "end", iid=s, text=shown(s))
                    self.tree.cell_tip.set(s, "cond", self.describe(s))
        else:
            for s in sets:
                self.tree.insert("", "end", iid=s, text=shown(s))
                self.tree.cell_tip.set(s, "cond", self.describe(s))
        # the names take what they need, the condition the rest
        heading = tkfont.Font(font=ttk.Style(self.tree).lookup("Heading", "font")
                              or "TkHeadingFont")
        self.tree.column("#0", width=max(column_needs(self.tree)["#0"],
                                         heading.measure(tr("Boundary")) + px(16)))
        # The height above counts the sets only: category rows take rows of their own,
        # so the tree grows to show every row it opens with, up to ten; past that, or
        # once a folded category is opened, the scroll bar shows.
        rows = 0
        for row in self.tree.get_children():
            rows += 1
            if self.tree.item(row, "open"):
                rows += len(self.tree.get_children(row))
        if rows > int(str(self.tree.cget("height"))):
            self.tree.configure(height=min(rows, 10))
        self.tree.pack(fill="x")
        scroll_when_needed(self.tree)
        self.tree.bind("<<TreeviewSelect>>", lambda e: self.select())
        self.form_box = group(parent, tr("Condition"))
        ttk.Label(self.form_box, text=tr("Select a boundary above or click one in the view."),
                  style="Muted.TLabel").pack(anchor="w")
        self._body_section(parent)
        if app.selected_set in sets:
            self.tree.selection_set(app.selected_set)
            self.tree.see(app.selected_set)

    def types(self, name=None):
        mesh = self.app.mesh
        if name is None or mesh is None or name in mesh.facet_set_names:
            return self.types_all
        return {k: v for k, v in self.types_all.items() if k not in P.FACE_ONLY}

    def _default_type(self):
        return P.default_bc(self.p["analysis"])["type"]

    def describe(self, name):
        rec = self.p["bcs"].get(name)
        offered = self.types(name)
        if not rec:
            key = self._default_type()
            if key not in offered:
                key = next(iter(offered))
            text = tr(offered[key][0])
            if self.p["analysis"] == "cfd":
                text += " " + tr("(default)")
            return text
        label, fields = offered.get(rec.get("type"), ("?", []))
        u = units()
        shown = []
        for key, flabel, kind, _default in fields:
            value = str(rec.get(key, "")).strip()
            if not value or (self.p["dim"] == 2 and key in _PLANE_HIDDEN):
                continue
            unit = ""
            if kind:
                # a number gets its display unit; an expression is shown as typed
                try:
                    value, unit = "%.4g" % u.from_si(float(value), kind), u.unit(kind)
                except ValueError:
                    pass
            shown.append((tr(flabel) + " " + value, unit))
        shown = shown[:3]
        # a run of numbers in one unit names it once, after the last: "Fx 0, Fy 0, Fz -2000 N"
        parts = [text + (" " + unit if unit and (i + 1 == len(shown) or shown[i + 1][1] != unit)
                         else "")
                 for i, (text, unit) in enumerate(shown)]
        suffix = ""
        if rec.get("type") == "inlet" and rec.get("profile") == "parabolic":
            suffix = ", " + tr("parabolic")
        text = tr(label) if label != "?" else "?"
        text = text.split(" (")[0]
        if parts:
            text += ": " + ", ".join(parts)
        return text + suffix

    def select(self, name=None):
        if name is None:
            sel = self.tree.selection()
            if not sel or sel[0].startswith("#"):
                return
            name = sel[0]
        self.save()
        self.current = name
        self.app.selected_set = name
        for w in self.form_box.winfo_children():
            w.destroy()
        self.cur_types = self.types(name)
        bcs = self.p["bcs"]
        stored = bcs.get(name)
        rec = stored if stored else {"type": self._default_type()}
        f = Form(self.form_box).pack()
        labels = [tr(lab) for lab, _fields in self.cur_types.values()]
        shown = rec.get("type") if rec.get("type") in self.cur_types else next(iter(self.cur_types))
        # A boundary without a condition is shown with the default record but
        # gets one stored only at its first edit; a stored record of a type the
        # boundary is not offered is replaced at once.
        self._pristine = not stored
        self.type_var = tk.StringVar(self.form_box, tr(self.cur_types[shown][0]))
        f.combo(tr("Type"), self.type_var, labels, command=self.type_changed)
        self.field_vars = {}
        dim = self.p["dim"]
        for key, label, kind, default in self.cur_types[shown][1]:
            if dim == 2 and key in _PLANE_HIDDEN:
                continue
            text = _s(rec.get(key, default)) if rec.get("type") == shown else default
            var = tk.StringVar(self.form_box, text)
            self.field_vars[key] = var
            # every field of a condition is a number, a plain one (the turbulence
            # intensity) too: a text it refuses is marked and the value before it kept
            e = f.entry(tr(label), var, kind, number=True)
            _bind_trace(var, self.live_update)
            if shown == "displacement":
                Tooltip(e, tr("Leave blank to leave this direction free"))
            elif shown == "wall" and key in ("vx", "vy", "vz", "t", "q"):
                Tooltip(e, tr("Leave blank for none"))
        if shown == "inlet":
            self.profiles = [(k, tr(lab)) for k, lab in P.INLET_PROFILES.items()]
            current = dict(self.profiles).get(rec.get("profile", "uniform"), "")
            self.profile = tk.StringVar(self.form_box, current)
            f.combo(tr("Profile"), self.profile, [lab for _k, lab in self.profiles],
                    command=self.live_update)
        # the texts the fields were filled with, and the fields whose text has been edited
        # since (see ``save``)
        self._filled = {k: v.get() for k, v in self.field_vars.items()}
        self._edited = set()
        facet = name in self.app.mesh.facet_set_names
        if shown == "pressure":
            f.note(tr("Positive pressure pushes on the surface (towards the inside of the body)."))
        if shown == "force":
            if facet:
                f.note(tr("Spread uniformly over the boundary")
                       + (" " + tr("and the thickness.") if dim == 2 else "."))
            else:
                f.note(tr("Shared equally by the nodes of this edge or point (a point load on a "
                          "single point)."))
        if shown == "wall" and self.p["analysis"] == "cfd":
            f.note(tr("Blank velocity: stationary wall. Blank temperature and heat flux: "
                      "insulated wall."))
        if not facet:
            f.note(tr("Edges and points take supports, prescribed values and forces; loads per "
                      "area need a face."))
        self.live_update(write=True)
        self.app.viewer.mesh(self.app.mesh, highlight=name)
        self._enable_pick()

    def type_changed(self):
        labels = [tr(lab) for lab, _fields in self.cur_types.values()]
        key = list(self.cur_types)[_index(labels, self.type_var.get())]
        rec = {"type": key}
        for fkey, _label, _kind, default in self.cur_types[key][1]:
            if not (self.p["dim"] == 2 and fkey in _PLANE_HIDDEN):
                rec[fkey] = default
        if key == "inlet":
            rec["profile"] = "uniform"
        with self.app.console.taking(self):
            self.p["bcs"][self.current] = rec
        self.app.changed()
        name, self.current = self.current, None
        self.select(name)

    def live_update(self, write=False):
        if self.current is None:
            return
        if not write:
            self._pristine = False
        self.save()
        if self.tree.exists(self.current):
            self.tree.cell_tip.set(self.current, "cond", self.describe(self.current))
        if not write:
            self.app.changed()

    def _body_section(self, parent):
        p = self.p
        a, body, dim = p["analysis"], p["body"], p["dim"]
        # the values as the fields show them, with all their digits (see ``save``)
        self.body_built = copy.deepcopy(body)

        def handler(*_a):
            self.save()
            self.app.changed()

        if a in ("static", "plastic", "buckling", "transient", "cfd", "dynamics"):
            f = Form(group(parent, tr("Gravity (buoyancy)") if a == "cfd" else tr("Gravity"))).pack()
            self.g_on = tk.BooleanVar(parent, bool(body.get("gravity_on", False)))
            f.check(tr("Include gravity"), self.g_on, command=handler)
            g = body.get("gravity") or P.down_gravity(p)
            self.g = [tk.StringVar(parent, _s(x)) for x in list(g)[:dim]]
            f.vector(tr("Acceleration"), self.g, "acceleration")
            if a == "cfd":
                f.note(tr("Drives natural convection through the expansion coefficient; needs "
                          "the energy equation (Solve step)."))
            for var in self.g:
                var.trace_add("write", handler)
        if a in ("static", "buckling"):
            f = Form(group(parent, tr("Temperature change"))).pack()
            self.t_on = tk.BooleanVar(parent, bool(body.get("thermal_on", False)))
            f.check(tr("Include thermal expansion"), self.t_on, command=handler)
            self.t_ref = tk.StringVar(parent, _s(body.get("reference_temperature", 20.0)))
            self.t_op = tk.StringVar(parent, _s(body.get("temperature", 20.0)))
            f.entry(tr("Stress-free temperature"), self.t_ref, "temperature")
            f.entry(tr("Temperature of the body"), self.t_op, "temperature")
            f.note(tr("Uniform temperature; the strain is the material's expansion coefficient "
                      "times the difference. A restrained body takes stress, a free one only "
                      "grows."))
            self.t_ref.trace_add("write", handler)
            self.t_op.trace_add("write", handler)
        if a == "thermal":
            f = Form(group(parent, tr("Heat generated inside the body"))).pack()
            self.q = tk.StringVar(parent, _s(body.get("heat_source", 0.0)))
            f.entry(tr("Heat source"), self.q, "heat_source")
            self.q.trace_add("write", handler)

    def save(self):
        if self.gone():
            return
        p = self.p
        if self.current is not None and hasattr(self, "type_var") and not getattr(
                self, "_pristine", False):
            labels = [tr(lab) for lab, _fields in self.cur_types.values()]
            key = list(self.cur_types)[_index(labels, self.type_var.get())]
            rec = {"type": key}
            # what the form does not show (the out-of-plane components of a 2D study)
            # stays as stored
            stored = p["bcs"].get(self.current) or {}
            if stored.get("type") == key:
                for fkey, _label, _kind, _default in self.cur_types[key][1]:
                    if fkey not in self.field_vars and fkey in stored:
                        rec[fkey] = stored[fkey]
            filled = getattr(self, "_filled", {})
            edited = getattr(self, "_edited", set())
            for fkey, var in self.field_vars.items():
                rec[fkey] = stored_text_si(var)
                if var.get() != filled.get(fkey):
                    edited.add(fkey)
                if (stored.get("type") == key and fkey in stored and fkey not in edited
                        and not _same_number(stored[fkey], rec[fkey])):
                    # a field whose text was never edited keeps the stored value: its ten
                    # digits stored back changed -1000/3 N on merely selecting the face.
                    # Once edited, the field stores what its text reads, also where the
                    # typing comes back to the text it was filled with.
                    rec[fkey] = stored[fkey]
            if key == "inlet" and hasattr(self, "profile"):
                text = self.profile.get()
                rec["profile"] = next((k for k, lab in self.profiles if lab == text), "uniform")
            p["bcs"][self.current] = rec
        body = p["body"]
        # A field showing the value it was filled with keeps that value's digits: typing
        # over it stores the blank met on the way, and a refused text then gives back
        # the field's ten digits.
        built = getattr(self, "body_built", {})
        if hasattr(self, "g_on"):
            body["gravity_on"] = bool(self.g_on.get())
            old = list(body.get("gravity") or [])
            first = list(built.get("gravity") or [])
            g = [_kept(old[i] if i < len(old) else None,
                       _kept(first[i] if i < len(first) else None, _f(v)))
                 for i, v in enumerate(self.g)]
            body["gravity"] = _beside_shown(old, g)
        for key, attr in (("heat_source", "q"), ("reference_temperature", "t_ref"),
                          ("temperature", "t_op")):
            if hasattr(self, attr):
                _put(body, key, _kept(built.get(key), _f(getattr(self, attr))))
        if hasattr(self, "t_on"):
            body["thermal_on"] = bool(self.t_on.get())

    def picked(self, name, additive):
        if name in getattr(self, "sets", ()) and self.tree.exists(name):
            self.tree.selection_set(name)
            self.tree.see(name)

    def _enable_pick(self):
        if self.app.mesh is not None and hasattr(self, "sets"):
            self.app.viewer.set_pick(self.picked, pick_points(self.app.mesh, self.sets))

    def view(self):
        mesh = self.app.mesh
        if mesh is None:
            MeshPanel.view(self)
            return
        sel = self.app.selected_set
        self.app.viewer.mesh(mesh, highlight=sel if sel in mesh.sets else None)
        self._enable_pick()


# ---------------------------------------------------------------------------
# Solve

_SOLVE_TEXT = {
    "static": N_("Static solution: linear elastic or large deflection, with contact if chosen."),
    "plastic": N_("Elastoplastic yielding, fatigue life or creep over time."),
    "modal": N_("Natural frequencies."),
    "buckling": N_("Buckling load factors of the applied loads."),
    "transient": N_("Response over time from rest (Newmark)."),
    "thermal": N_("Steady conduction."),
    "cfd": N_("Flow solver settings."),
    "dynamics": N_("QorDyn: how long to simulate, the floor, friction and each body's start."),
}

_CHOICE_LISTS = {"method": "methods", "inelastic": "methods_inel",
                 "fatigue_approach": "approaches", "fatigue_mean": "means",
                 "load_history": "histories", "scheme": "schemes"}
_WHOLE = frozenset({"modes", "max_iter", "steps", "max_outer", "load_steps", "contact_steps",
                    "t_steps", "dyn_frames", "creep_steps"})


class SolvePanel(Panel):
    """The solver settings of the project's analysis, the Solve and Stop
    buttons, the progress bar and the status line.

    ``v`` maps each solver key shown to the Tk variable of its row;
    ``save`` writes exactly those keys back (numbers in SI, choices as
    keys). The running state of the buttons and the bar is the window's
    (``App.sync_running``)."""

    title = N_("Solve")

    def build(self, parent):
        p = self.p
        analysis, s = p["analysis"], p["solver"]
        self.subtitle = _SOLVE_TEXT[analysis]
        super().build(parent)
        self.v = {}
        form = Form(group(parent, tr("Settings"))).pack()
        if analysis in ("modal", "buckling"):
            self.v["modes"] = tk.StringVar(parent, _s(s.get("modes")))
            form.entry(tr("Number of modes"), self.v["modes"], number=True,
                       check=_analysis_rule(self, "modes", N_("Number of modes")))
        if analysis == "dynamics":
            self._dynamics(parent, form, s)
        elif analysis != "cfd":
            self._equation_solver(parent, form, s)
            if analysis in P.STRUCTURAL and (
                    analysis != "plastic" or s.get("inelastic", "elastoplastic") == "fatigue"):
                self._element_options(parent, form, s)
            if analysis == "plastic":
                self._inelastic(parent, form, s)
            elif analysis == "static":
                self._behaviour(parent, form, s)
            elif analysis == "transient":
                self._transient(parent, form, s)
        else:
            self._flow(parent, form, s)
        # each row as the form shows it (see ``_rebuild``)
        self._shown = {k: var.get() for k, var in self.v.items()}
        row = ttk.Frame(parent, style="Panel.TFrame")
        row.pack(fill="x", pady=(16, 6))
        icons = self.app.icons
        self.solve_btn = ttk.Button(row, text=tr("Solve"), style="Primary.TButton",
                                    image=icons.get("solve") or "", compound="left",
                                    command=self.app.runs.start)
        self.solve_btn.pack(side="left")
        self.stop_btn = ttk.Button(row, text=tr("Stop"), image=icons.get("stop") or "",
                                   compound="left", command=self.app.runs.stop)
        self.stop_btn.pack(side="left", padx=(6, 0))
        self.progress = ttk.Progressbar(parent, mode="indeterminate")
        self.progress.pack(fill="x", pady=(6, 2))
        self.status = WrapLabel(parent, text=self.app.solve_status, style="Muted.TLabel",
                                wraplength=px(330), justify="left")
        self.status.pack(anchor="w")
        self.app.sync_running()

    def _equation_solver(self, parent, form, s):
        self.methods = [("auto", tr("Automatic")), ("direct", tr("Direct")),
                        ("iterative", tr("Iterative"))]
        key = s.get("method", "auto")
        self.v["method"] = tk.StringVar(parent, dict(self.methods).get(key, ""))
        form.combo(tr("Equation solver"), self.v["method"], [lab for _k, lab in self.methods],
                   tr("Automatic uses the direct solver when it fits in memory, otherwise "
                      "preconditioned CG."))

    def _element_options(self, parent, form, s):
        self.v["incompatible_modes"] = tk.BooleanVar(parent,
                                                     bool(s.get("incompatible_modes", True)))
        form.check(tr("Enhanced quad4 and hex8 (no shear locking)"),
                   self.v["incompatible_modes"])
        self.v["bubble"] = tk.BooleanVar(parent, bool(s.get("bubble", False)))
        form.check(tr("Bubble-enriched elements (conforming)"), self.v["bubble"],
                   tr("Adds an internal bubble to quad4, hex8, tri6 and tet10 that vanishes on "
                      "the element boundary, so the mesh stays compatible. Condensed inside each "
                      "element."))

    def _rebuild(self, key=None):
        """The command of the row ``key``, which decides which rows exist: what was
        typed before the pick is stored first as a change of its own (with the row as
        the form showed it), then the pick (unsaved, with an undo state of its own), and
        the step is shown again from the project."""
        var = self.v.get(key)
        picked = var.get() if var is not None else None
        shown = self.__dict__.get("_shown", {}).get(key)
        if shown is not None and shown != picked:
            var.set(shown)
            self.save()
            var.set(picked)
        with self.app.console.taking(self):
            self.save()
        self.app.changed()
        self.refresh()

    def _entries(self, f, s, rows):
        """Entry rows (key, label, kind, tip, value when missing) of ``s``; each field
        refuses, when left, what the project's checks refuse of its setting (a count of
        steps of 0 was taken, then F5 refused it)."""
        for key, label, kind, tip, missing in rows:
            self.v[key] = tk.StringVar(f.frame, _s(s.get(key, missing)))
            f.entry(tr(label), self.v[key], kind, tr(tip) if tip else "", number=True,
                    check=_analysis_rule(self, key, label))

    def _choice(self, f, key, attr, table, stored, label, tip="", command=None):
        """A choice row over ``table`` (key -> untranslated label), kept as
        (key, label) pairs in ``attr``; a stored key the table lacks is shown
        as it is, and written back unchanged."""
        pairs = [(k, tr(lab)) for k, lab in table.items()]
        setattr(self, attr, pairs)
        self.v[key] = tk.StringVar(f.frame, dict(pairs).get(stored, str(stored)))
        f.combo(tr(label), self.v[key], [lab for _k, lab in pairs], tr(tip) if tip else "",
                command)

    _FATIGUE_ROWS = (
        ("fatigue_ratio", N_("Load ratio R"), "",
         N_("Minimum over maximum load: -1 fully reversed, 0 from zero to the applied loads."),
         None),
        ("fatigue_cycles", N_("Design life"), "", N_("Cycles the part must survive."), None),
        ("fatigue_factor", N_("Strength factor"), "",
         N_("Product of the surface, size and reliability factors, 1 for polished specimens."),
         None))
    _CREEP_ROWS = (
        ("creep_A", N_("Creep coefficient A"), "",
         N_("Norton law: creep rate = A q^n t^m, q the von Mises stress, in SI units "
            "(1/(Pa^n s^(m+1))). Take it from creep tests at the service temperature."), None),
        ("creep_n", N_("Creep exponent n"), "", N_("Typically 3 to 8 for metals."), None),
        ("creep_m", N_("Time exponent m"), "",
         N_("0 for steady (secondary) creep; between -1 and 0 for primary creep."), None),
        ("creep_time", N_("Creep time"), "time", N_("How long the loads are held."), None),
        ("creep_steps", N_("Steps per decade of time"), "",
         N_("Time steps grow geometrically over six decades up to the creep time."), None))

    def _inelastic(self, parent, f, s):
        """Plastic analysis: the inelastic method and the rows of the stored one."""
        method = s.get("inelastic", "elastoplastic")
        self._choice(f, "inelastic", "methods_inel", P.INELASTIC, method, N_("Method"),
                     N_("Elastoplastic: von Mises yield with linear hardening, loads in steps. "
                        "Fatigue: life under loads that cycle between R times and once the "
                        "applied loads. Creep: slow flow under loads held over time. 2D (plane "
                        "stress or strain) and 3D."), lambda: self._rebuild("inelastic"))
        if method == "elastoplastic":
            self._entries(f, s, (("load_steps", N_("Load steps"), "",
                                  N_("More steps follow the yielding more closely and help "
                                     "convergence near collapse."), 10),))
            f.note(tr("Yield strength and hardening come from the Material step. Results: "
                      "displacement, von Mises stress and equivalent plastic strain "
                      "(cell means)."))
        elif method == "fatigue":
            self._choice(f, "fatigue_approach", "approaches", P.FATIGUE_APPROACHES,
                         s.get("fatigue_approach", "stress"), N_("Approach"),
                         N_("Stress-life for long lives (high-cycle fatigue); strain-life, with "
                            "Neuber's rule for local yielding, for short lives (low-cycle "
                            "fatigue)."))
            self._choice(f, "fatigue_mean", "means", P.MEAN_STRESS,
                         s.get("fatigue_mean", "goodman"), N_("Mean-stress correction"))
            self._entries(f, s, self._FATIGUE_ROWS)
            f.note(tr("The applied loads are the peak of each cycle. Material constants are "
                      "estimated from the tensile strength (uniform material law)."))
        else:
            self._entries(f, s, self._CREEP_ROWS)
            f.note(tr("Results: equivalent creep strain, displacement and stress at the end "
                      "time."))

    def _behaviour(self, parent, f, s):
        """Static analysis: material behaviour on the Settings form, then the
        Contact group."""
        self.behaviours = [("linear", tr("Linear elastic")),
                           ("large", tr("Large deflection (geometrically nonlinear)"))]
        large = bool(s.get("large_deflection", False))
        self.v["behaviour"] = tk.StringVar(parent, self.behaviours[1 if large else 0][1])
        f.combo(tr("Material behaviour"), self.v["behaviour"], [lab for _k, lab in self.behaviours],
                tr("Large deflection: large rotations with small strains (Saint Venant-Kirchhoff), "
                   "loads applied in steps. Yielding, fatigue and creep are in the Plastic "
                   "deformation analysis."), lambda: self._rebuild("behaviour"))
        if large and not s.get("plastic", False):
            self._entries(f, s, (("load_steps", N_("Load steps"), "",
                                  N_("More steps help Newton's method converge for large "
                                     "rotations."), 10),))
        mesh = self.app.mesh
        faces = list(mesh.facet_set_names) if mesh is not None else sorted(self.p.get("bcs") or {})
        f2 = Form(group(parent, tr("Contact"))).pack()
        on = bool(s.get("contact_on", False))
        self.v["contact_on"] = tk.BooleanVar(parent, on)
        f2.check(tr("Contact between two faces"), self.v["contact_on"],
                 tr("Separate bodies (or parts of one) that may touch: no penetration, Coulomb "
                    "friction, small displacements and sliding."),
                 lambda: self._rebuild("contact_on"))
        if not on:
            return
        for key, label in (("contact_slave", N_("Contact face (finer mesh)")),
                           ("contact_master", N_("Target face"))):
            self.v[key] = tk.StringVar(parent, str(s.get(key) or ""))
            f2.combo(tr(label), self.v[key], faces)
        self._entries(f2, s, (
            ("friction", N_("Friction coefficient"), "", N_("0: frictionless."), 0.0),
            ("contact_steps", N_("Load steps"), "",
             N_("Friction depends on the load path: use several steps when it matters."), 1),
            ("contact_adjust", N_("Close gaps up to"), "length",
             N_("Shapes that touch are joined when meshed, so model the bodies with a small gap "
                "and close it here; a body held only by contact must start touching."), 0.0)))
        f2.note(tr("Results: displacement, contact pressure and friction stress on the contact "
                   "face."))

    def _transient(self, parent, f, s):
        """Transient analysis: time stepping, load history and damping."""
        self._entries(f, s, (
            ("t_dt", N_("Time step"), "time",
             N_("About a twentieth of the period of the highest mode of interest."), None),
            ("t_steps", N_("Number of steps"), "", "", None)))
        history = s.get("load_history", "step")
        self._choice(f, "load_history", "histories", P.LOAD_HISTORIES, history,
                     N_("Load history"), command=lambda: self._rebuild("load_history"))
        if history != "step":
            self._entries(f, s, (("load_time", N_("Ramp time or sine period"), "time", "", None),))
        self._entries(f, s, (
            ("rayleigh_a", N_("Mass damping coefficient"), "",
             N_("Rayleigh damping C = a M + b K; 0 and 0 for none."), 0.0),
            ("rayleigh_b", N_("Stiffness damping coefficient"), "", "", 0.0)))
        f.note(tr("Starts from rest. Loads from the Loads step are scaled by the load history; "
                  "the density comes from the Material step."))

    def _flow(self, parent, f, s):
        """Flow analysis: the Settings rows, then the Initial conditions group."""
        steady = bool(s.get("steady", True))
        self.v["steady"] = tk.StringVar(parent, tr("Steady") if steady else tr("Transient"))
        f.combo(tr("Time"), self.v["steady"], [tr("Steady"), tr("Transient")],
                command=lambda: self._rebuild("steady"))
        turbulence = s.get("turbulence", "laminar")
        # a stored text the list lacks is shown as it is, and written back unchanged
        self.v["turbulence"] = tk.StringVar(
            parent, {"laminar": tr("Laminar"), "sst": "k-omega SST"}.get(turbulence,
                                                                        str(turbulence)))
        f.combo(tr("Turbulence"), self.v["turbulence"], [tr("Laminar"), "k-omega SST"],
                tr("SST resolves the walls (first cell y+ about 1 or below) unless wall functions "
                   "are on."), lambda: self._rebuild("turbulence"))
        if s.get("turbulence") == "sst":
            self.v["wall_functions"] = tk.BooleanVar(parent, bool(s.get("wall_functions", False)))
            f.check(tr("Wall functions (first cell in the log layer, y+ 30 to 300)"),
                    self.v["wall_functions"])
        self.v["energy"] = tk.BooleanVar(parent, bool(s.get("energy", False)))
        f.check(tr("Solve the energy equation (temperature)"), self.v["energy"])
        self._choice(f, "scheme", "schemes", {"linear_upwind": N_("Linear upwind (second order)"),
                                              "central": N_("Central"),
                                              "upwind": N_("Upwind (first order)")},
                     s.get("scheme", "linear_upwind"), N_("Convection scheme"),
                     N_("Linear upwind: second order and robust; upwind: first order, most "
                        "robust."))
        if steady:
            self._entries(f, s, (("max_iter", N_("Maximum iterations"), "", "", None),))
        else:
            self._entries(f, s, (("dt", N_("Time step"), "time", "", None),
                                 ("steps", N_("Number of steps"), "", "", None),
                                 ("max_outer", N_("Iterations per step"), "", "", None)))
        self._entries(f, s, (
            ("tol", N_("Convergence tolerance"), "", "", None),
            ("alpha_u", N_("Velocity relaxation"), "",
             N_("Blank: adapts as the flow converges. 0.5 to 0.9; lower is more robust, slower."),
             None),
            ("reference_velocity", N_("Reference velocity"), "velocity",
             N_("Scale for the residuals; 0 picks it from the boundary conditions."), 0.0)))
        fi = Form(group(parent, tr("Initial conditions"))).pack()
        ini = self.p["initial"]
        vel = ini.get("velocity")
        vel = [0, 0, 0] if vel is None else list(vel)
        self.iv = [tk.StringVar(parent, _s(c)) for c in vel[:self.p["dim"]]]
        fi.vector(tr("Velocity"), self.iv, "velocity")
        self.it = tk.StringVar(parent, _s(ini.get("temperature")))
        fi.entry(tr("Temperature"), self.it, "temperature",
                 tr("Blank: the fluid's reference temperature."))

    _DYN_ROWS = (
        ("dyn_duration", N_("Duration"), "time",
         N_("Simulated time. Impacts last microseconds to milliseconds: start bodies close to "
            "each other."), 0.001),
        ("dyn_frames", N_("Frames"), "", N_("Snapshots kept: the frames of the animation."), 60),
        ("dyn_ground", N_("Rigid floor"), None, "", True),
        ("dyn_ground_level", N_("Floor level (z in 3D, y in 2D)"), "length", "", 0.0),
        ("dyn_friction", N_("Friction coefficient"), "",
         N_("Coulomb friction between bodies and with the floor."), 0.3),
        ("dyn_damping", N_("Contact damping ratio"), "",
         N_("0 keeps the energy of an impact; larger values make bodies bounce less."), 0.05))

    def _dynamics(self, parent, f, sv):
        """QorDyn: the run's settings, then each body's start (velocity, spin, material)."""
        dim = self.p["dim"]
        for key, label, kind, tip, missing in self._DYN_ROWS:
            if kind is None:
                self.v[key] = tk.BooleanVar(parent, bool(sv.get(key, missing)))
                f.check(tr(label), self.v[key])
            else:
                self._entries(f, sv, ((key, label, kind, tip, missing),))
        f.note(tr("Gravity is set in the Loads and supports step; faces set Fixed there are held "
                  "still. The time step is chosen for stability from the smallest element."))
        fb = Form(group(parent, tr("Bodies"))).pack()
        stored = self.p.get("dyn_bodies") or {}
        own = tr("(the Material step's)")
        materials = [own] + list(P.SOLIDS)
        self.bodyv = {}
        bodies = dynamics_bodies(self.p)
        if not bodies:
            fb.note(tr("Add shapes (or import STL files) in the Geometry step: each separate "
                       "shape is a body."))
        for name, _lo, _hi in bodies:
            rec = stored.get(name) or {}
            fb.note(name, style="Panel.TLabel")
            fields = {}
            for c in "xyz"[:dim]:
                fields["v" + c] = tk.StringVar(parent, _s(rec.get("v" + c, 0.0)))
                fb.entry(tr("Velocity {c}").format(c=c), fields["v" + c], "velocity")
            fields["spin"] = tk.StringVar(parent, _s(rec.get("spin", 0.0)))
            fb.entry(tr("Spin (about z)"), fields["spin"], number=True,
                     tip=tr("Angular velocity in rad/s about the body's centre."))
            fields["material"] = tk.StringVar(parent, rec.get("material") or materials[0])
            fb.combo(tr("Material"), fields["material"], materials)
            self.bodyv[name] = fields

    def save(self):
        s = self.p["solver"]
        for key, var in self.v.items():
            value = var.get()
            if key == "steady":
                s[key] = value == tr("Steady")
            elif key == "turbulence":
                found = {tr("Laminar"): "laminar", "k-omega SST": "sst"}.get(value)
                if found is not None:
                    s[key] = found
            elif isinstance(var, tk.BooleanVar):
                s[key] = bool(value)
            elif key in _CHOICE_LISTS:
                pairs = getattr(self, _CHOICE_LISTS[key])
                found = next((k for k, lab in pairs if lab == value), None)
                # A choice built empty (a stored key the list does not offer)
                # keeps the stored key.
                if found is not None:
                    s[key] = found
            elif key == "behaviour":
                found = next((k for k, lab in self.behaviours if lab == value), None)
                s["plastic"] = found == "plastic"
                s["large_deflection"] = found == "large"
            elif key in ("contact_slave", "contact_master"):
                s[key] = value
            elif key == "alpha_u":  # blank: the solver's adaptive relaxation, as in new projects
                _put(s, key, None if not var.get().strip() else _f(var))
            elif key in _WHOLE:
                _put(s, key, _whole(_f(var)))
            else:
                _put(s, key, _f(var))
        bodyv = getattr(self, "bodyv", None)
        if bodyv:
            stored = self.p.get("dyn_bodies") or {}
            for name, fields in bodyv.items():
                typed = {}
                for field, var in fields.items():
                    if field == "material":
                        text = var.get()
                        typed[field] = "" if text == tr("(the Material step's)") else text
                    else:
                        typed[field] = _f(var)
                old = stored.get(name) or {}
                # a body only looked at keeps its record as it was (or none): its fields
                # show a value it lacks as 0 and the Material step's material
                if all((old.get(k) or "") == v if k == "material"
                       else _as_shown(old.get(k, 0.0), v) for k, v in typed.items()):
                    continue
                # a record made now holds every field as shown (an emptied one too)
                made = name not in (self.p.get("dyn_bodies") or {})
                rec = self.p.setdefault("dyn_bodies", {}).setdefault(name, {})
                for field, value in typed.items():
                    if field == "material" or made:
                        rec[field] = value
                    else:
                        _put(rec, field, value)
        if hasattr(self, "iv"):
            ini = self.p["initial"]
            old = list(ini.get("velocity") or [])
            vel = [_kept(old[i] if i < len(old) else None, _f(v))
                   for i, v in enumerate(self.iv)]
            ini["velocity"] = _beside_shown(old, vel)
            _put(ini, "temperature", None if not self.it.get().strip() else _f(self.it))

    def view(self):
        if self.app.mesh is not None:
            self.app.viewer.mesh(self.app.mesh)
        else:
            MeshPanel.view(self)


# ---------------------------------------------------------------------------
# Results

def _bands_index(value):
    """Position in BAND_CHOICES of a stored "bands" value, 0 ("Smooth") for
    anything that is not one of them as a whole number."""
    try:
        x = float(value)
    except (TypeError, ValueError, OverflowError):  # OverflowError: an int beyond any float
        return 0
    if not math.isfinite(x) or x != int(x) or int(x) not in BAND_CHOICES:
        return 0
    return BAND_CHOICES.index(int(x))


class ResultsPanel(Panel):
    """What the view shows of the result: quantity or mode, deformation,
    edges, style, arrows, colour scale, bands and range, the summary and the
    exports. Every control calls ``redraw``, which stores the choices in the
    window's view state and the view settings and asks the window to draw."""

    title = N_("Results")
    subtitle = N_("Choose what to show and how. Scroll to zoom, drag to rotate (3D) or pan (2D), "
                  "double-click to fit; F1 lists every shortcut.")

    def build(self, parent):
        super().build(parent)
        app = self.app
        r = self._built_on = app.result
        if r is None:
            note = app.document.no_results_note()
            WrapLabel(parent, text=note or tr("No results yet. Run the solver in the Solve step."),
                      style="Muted.TLabel", wraplength=px(330)).pack(anchor="w")
            return
        if app.result_stale():
            WrapLabel(parent, text=tr("The model has changed since these results were computed; "
                                      "solve again to update them."),
                      style="Bad.TLabel", wraplength=px(330), justify="left").pack(anchor="w")
        vs, vw = app.view_state, app.settings.setdefault("view", {})
        modes = r.get("modes") or []
        has_disp = r.get("displacement") is not None
        f = Form(group(parent, tr("Quantity"))).pack()
        if modes:
            labels = self._mode_labels = [m["label"] for m in modes]
            self.mode = tk.StringVar(parent, labels[min(int(vs.get("mode", 0)), len(labels) - 1)])
            f.combo(tr("Mode"), self.mode, labels, command=self.redraw)
        else:
            self.field_ids = list(r["fields"])
            labels = self._field_labels = [app.results.field_label(k) for k in self.field_ids]
            key = vs.get("field") if vs.get("field") in r["fields"] else r["default"]
            self.field = tk.StringVar(parent, labels[self.field_ids.index(key)])
            f.combo(tr("Quantity"), self.field, labels, command=self.redraw)
        self.deform = tk.BooleanVar(parent, vs.get("deform", has_disp or bool(modes)))
        self.scale = tk.StringVar(parent, vs.get("scale", "auto"))
        if has_disp or modes:
            f.check(tr("Show deformed shape"), self.deform, command=self.redraw)
            e = f.entry(tr("Deformation scale"), self.scale,
                        tip=tr("'auto' makes the largest displacement about 10 % of the model "
                               "size; 1 is true scale."))

            self._scale_entry = (f, e)

            def judged(ev):
                if self.gone():
                    return
                self._judge_scale()
                self.redraw()
            e.bind("<Return>", judged)
            e.bind("<FocusOut>", judged)
        self.edges = tk.BooleanVar(parent, bool(vs.get("edges", False)))
        f.check(key_tip(N_("Show element edges"), "edges"), self.edges, command=self.redraw)
        self._animation_group(parent)

        box = group(parent, tr("Display"))
        f = Form(box).pack()
        style_keys = list(STYLES)
        style = vw.get("style", "contours")
        self.style = tk.StringVar(parent, tr(STYLES.get(style, STYLES["contours"])))
        f.combo(tr("Style"), self.style, [tr(STYLES[k]) for k in style_keys],
                tr("Dots show values at points; arrows show directions; streamlines and moving "
                   "particles show 2D flow."), self.redraw)
        self.vec_keys = list(app.results.vector_choices())
        if self.vec_keys:
            key = vw.get("vectors", "auto")
            key = key if key in self.vec_keys else "auto"
            self.vectors = tk.StringVar(parent, tr(VECTORS[key]))
            f.combo(tr("Arrows show"), self.vectors, [tr(VECTORS[k]) for k in self.vec_keys],
                    command=self.redraw)
        self.overlay = tk.BooleanVar(parent, bool(vw.get("overlay", True)))
        f.check(tr("Keep the contours underneath"), self.overlay, command=self.redraw)
        self.cmaps = list(COLOURMAPS)
        cmap = vw.get("cmap", "auto")
        self.cmap = tk.StringVar(parent, tr(COLOURMAPS.get(cmap, COLOURMAPS["auto"])))
        f.combo(key_tip(N_("Colour scale"), "cmap"), self.cmap,
                [tr(COLOURMAPS[k]) for k in self.cmaps], command=self.redraw)
        self.reverse = tk.BooleanVar(parent, bool(vw.get("reverse", False)))
        f.check(tr("Reverse colours"), self.reverse, command=self.redraw)
        self.band_names = [tr("Smooth")] + [str(b) for b in BAND_CHOICES[1:]]
        self.bands = tk.StringVar(parent, self.band_names[_bands_index(vw.get("bands", 0))])
        f.combo(tr("Colour bands"), self.bands, self.band_names, command=self.redraw)
        self.range_most = tk.BooleanVar(parent, bool(vw.get("range_most", False)))
        f.check(tr("Colours for most of the field"), self.range_most,
                tr("The colours span all but the highest and lowest 1 % of the values, so one "
                   "peak does not leave the rest in one colour; the title names the peak."),
                command=self.redraw)
        self.range_manual = tk.BooleanVar(parent, vw.get("range") == "manual")
        f.check(tr("Fixed colour range"), self.range_manual, command=self.redraw)
        self.vmin = tk.StringVar(parent, str(vw.get("vmin", "")))
        self.vmax = tk.StringVar(parent, str(vw.get("vmax", "")))
        # the unit labels follow the quantity shown (``redraw`` updates them)
        unit = app.results.current_unit()
        self.range_units = []
        for label, var in ((tr("From"), self.vmin), (tr("To"), self.vmax)):
            e = f.entry(label, var, number=True)
            # the number may be followed by the unit shown beside it ("100 MPa")
            var._unit = unit
            e.bind("<Return>", lambda ev: self.redraw())
            # left another way (Tab, a click elsewhere) a changed range is drawn too; the
            # form's own binding has put the number in the unit shown by then
            e.bind("<FocusOut>", lambda ev: self._range_left(), add="+")
            shown = ttk.Label(f.frame, text=unit, style="Muted.TLabel")
            shown.grid(row=f.row - 1, column=2, sticky="w", padx=(6, 0))
            self.range_units.append(shown)
        self._range_drawn = (self.vmin.get(), self.vmax.get())
        if r.get("analysis") == "cfd" and r.get("dim") == 2:
            row = ttk.Frame(box, style="Panel.TFrame")
            row.pack(fill="x", pady=(4, 0))
            self.play = ttk.Button(row, text=key_tip(N_("Pause particles"), "particles"),
                                   command=self.toggle_particles)
            self.play.pack(side="left")
        if r.get("dim") == 3 and app.result_mesh is not None:
            self._section_group(parent)

        box = group(parent, tr("Summary"))
        text = tk.Text(box, height=12, wrap="word", relief="flat", borderwidth=0, padx=4, pady=4,
                       highlightthickness=0,
                       background=PAL["panel"], foreground=PAL["ink"], font=text_font())
        text.insert("1.0", keep_units(r.get("summary", "")))
        # the solver's warnings stand out where the summary holds them
        text.tag_configure("warn", foreground=PAL["warn"])
        for warning in r.get("warnings") or []:
            shown = keep_units(warning)
            at = text.search(shown, "1.0", stopindex="end")
            if at:
                text.tag_add("warn", at, "%s + %d chars" % (at, len(shown)))
        text.configure(state="disabled")
        text.pack(fill="x")
        self.summary = text

        row = ttk.Frame(parent, style="Panel.TFrame")
        row.pack(fill="x", pady=(10, 0))
        results = app.results
        for i, (label, icon, cmd, tip) in enumerate((
                (tr("Image"), "image", results.save_image, tr("Save the view as PNG, PDF or SVG")),
                ("VTK", "export", results.export_vtk, tr("Results for ParaView")),
                ("CSV", "export", results.export_csv,
                 tr("Values as a table (spreadsheet), in the display units")))):
            # as wide as icon and text ask: three of the theme's minimum width overfill the row
            b = ttk.Button(row, text=label, image=app.icons.get(icon) or "", compound="left",
                           command=cmd, width=0)
            b.grid(row=0, column=i, sticky="ew", padx=(0 if i == 0 else 6, 0))
            row.columnconfigure(i, weight=1)
            Tooltip(b, tip)

    _ANIM_TEXT = {
        "mode": N_("The mode shape swings either side of the rest position (its size is "
                   "arbitrary)."),
        "deform": N_("The load grows from zero to its full value and back, the deformation and "
                     "the field with it: exact for a linear analysis, a straight-line "
                     "approximation of a nonlinear one."),
        "transient": N_("The response in time: {n} snapshots of the displacement from t = 0 to "
                        "the end."),
    }
    # a run that stopped short: its frames end where it stopped
    _ANIM_SHORT = {
        "deform": N_("The load grows from zero to {p} % of its full value, the load the run "
                     "reached before it stopped, and back, the deformation and the field with "
                     "it: a straight-line approximation of the nonlinear run."),
        "transient": N_("The response in time: {n} snapshots of the displacement from t = 0 to "
                        "t = {t}, where the run was stopped."),
    }

    def _speeds(self):
        return [(k, tr(lab)) for k, (lab, _period) in self.app.ANIM_SPEEDS.items()]

    def _animation_group(self, parent):
        """The Animate group: Speed, Steps (not for a response in time), what
        the animation shows and the Play/Stop button. No group when the
        result has nothing to animate."""
        app = self.app
        self.anim_btn = None
        kind = app.results.animation_kind()
        if not kind:
            return
        box = group(parent, tr("Animate"))
        f = Form(box).pack()
        vw = app.settings.setdefault("view", {})
        speeds = dict(self._speeds())
        speed = vw.get("anim_speed", "normal")  # a hand-edited list or object is no speed
        self.anim_speed = tk.StringVar(parent, speeds.get(speed if isinstance(speed, str)
                                                          else "normal", speeds["normal"]))
        f.combo(tr("Speed"), self.anim_speed, list(speeds.values()),
                command=self._animation_settings)
        if kind != "transient":
            self.anim_steps = tk.StringVar(parent, str(vw.get("anim_steps", 20)))
            f.combo(tr("Steps"), self.anim_steps, [str(n) for n in app.ANIM_STEPS],
                    tr("Frames from the undeformed shape to the deformed one: more is smoother, "
                       "and slower where the view is drawn by Matplotlib"),
                    self._animation_settings)
        text = self._animation_text(kind)
        WrapLabel(box, text=text, style="Muted.TLabel", wraplength=px(320),
                  justify="left").pack(anchor="w", pady=(2, 6))
        row = ttk.Frame(box, style="Panel.TFrame")
        row.pack(fill="x")
        running = bool(app.results.animating)
        self.anim_btn = ttk.Button(row, text=tr("Stop") if running else tr("Play"),
                                   style="Tinted.TButton",
                                   image=app.icons.get("stop" if running else "modal") or "",
                                   compound="left", command=app.results.toggle_animation)
        self.anim_btn.pack(side="left")
        Tooltip(self.anim_btn, key_tip(N_("Play or stop the animation"), "animate"))

    def _animation_text(self, kind):
        """What the animation of ``kind`` shows: up to the load or the time the run
        reached where it stopped short."""
        r = self.app.result
        if kind == "deform":
            reached = self.app.results.load_reached()
            if reached < 1.0:
                return tr(self._ANIM_SHORT[kind]).format(p=round(100 * reached))
            return tr(self._ANIM_TEXT[kind])
        if kind == "transient":
            times = r["frames"]["t"]
            if r.get("stopped"):
                return tr(self._ANIM_SHORT[kind]).format(
                    n=len(times), t=units().fmt(float(times[-1]), "time"))
            return tr(self._ANIM_TEXT[kind]).format(n=len(times))
        return tr(self._ANIM_TEXT[kind])

    def _animation_settings(self):
        """Store Speed and Steps in the view settings and the settings file;
        a running animation starts again with them."""
        app = self.app
        vw = app.settings.setdefault("view", {})
        keys = {lab: k for k, lab in self._speeds()}
        vw["anim_speed"] = keys.get(self.anim_speed.get(), "normal")
        if hasattr(self, "anim_steps"):
            try:
                vw["anim_steps"] = int(self.anim_steps.get())
            except ValueError:
                pass
        write_settings(app.settings, app.hint)
        if app.results.animating:
            app.results.stop_animation(redraw=False)
            app.results.toggle_animation(on=True)

    def _section_group(self, parent):
        """Section plane: cut the 3D model and show the results on the cut."""
        app = self.app
        sec = app.session.section()
        nodes = np.asarray(app.result_mesh.nodes, dtype=float)
        self.sec_lo = [float(x) for x in nodes.min(axis=0)]
        self.sec_hi = [float(x) for x in nodes.max(axis=0)]
        box = group(parent, tr("Section plane"))
        f = Form(box).pack()
        self.sec_on = tk.BooleanVar(parent, bool(sec.get("on")))
        f.check(key_tip(N_("Cut the model with a plane"), "section"), self.sec_on,
                command=self.redraw)
        self.sec_axes = [("x", tr("Normal to x (plane x = c)")),
                         ("y", tr("Normal to y (plane y = c)")),
                         ("z", tr("Normal to z (plane z = c)"))]
        axis = sec.get("axis") or "x"
        i = max("xyz".find(axis), 0)
        self.sec_axis = tk.StringVar(parent, self.sec_axes[i][1])
        f.combo(tr("Plane"), self.sec_axis, [lab for _k, lab in self.sec_axes],
                command=self._section_axis)
        lo, hi = self.sec_lo[i], self.sec_hi[i]
        v = sec.get("value")
        if v is None or not lo <= v <= hi:
            v = 0.5 * (lo + hi)
        self.sec_value = tk.DoubleVar(parent, float(v))
        self.sec_scale = ttk.Scale(box, orient="horizontal", from_=lo, to=hi,
                                   variable=self.sec_value,
                                   command=lambda _value: self._section_moved())
        self.sec_scale.pack(fill="x", pady=(4, 0))
        # a length field: the form shows the metres in the display unit
        self.sec_text = tk.StringVar(parent, num_text(v))
        f2 = Form(box).pack()
        e = f2.entry(tr("Position"), self.sec_text, "length")
        # the Position text the panel itself put there: a text the user typed over it is
        # taken when the field is left or the panel saved, as Return takes it
        self._sec_put = self.sec_text.get()
        e.bind("<Return>", lambda _e: self._section_typed())
        e.bind("<FocusOut>", lambda _e: self._section_left(), add="+")
        self.sec_flat = tk.BooleanVar(parent, bool(sec.get("flat")))
        f2.check(tr("Show the section flat (2D view)"), self.sec_flat, command=self.redraw)
        self.sec_arrows = tk.BooleanVar(parent, bool(sec.get("arrows", True)))
        f2.check(tr("Arrows of the flow or displacement in the plane"), self.sec_arrows,
                 command=self.redraw)
        self._sec_job = None

    def _section_axis(self):
        """A plane chosen: the slider spans its axis and starts at the mid-plane."""
        key = next((k for k, lab in self.sec_axes if lab == self.sec_axis.get()), "x")
        i = "xyz".index(key)
        lo, hi = self.sec_lo[i], self.sec_hi[i]
        self.sec_scale.configure(from_=lo, to=hi)
        mid = 0.5 * (lo + hi)
        self.sec_value.set(mid)
        self.sec_text.set(num_text(units().from_si(mid, "length")))
        self._sec_put = self.sec_text.get()
        self.redraw()

    def _section_moved(self):
        """The slider moved: the Position follows at once, the view 120 ms
        after the last movement."""
        self.sec_text.set(format(units().from_si(float(self.sec_value.get()), "length"), ".5g"))
        self._sec_put = self.sec_text.get()
        root = self.app.root
        if self._sec_job is not None:
            root.after_cancel(self._sec_job)
        self._sec_job = root.after(120, self._section_timer)

    def _section_timer(self):
        self._sec_job = None
        self.redraw()

    def _section_typed(self):
        """Return in Position: a finite number (in the display length unit, or
        with a length unit of its own) moves the plane there; any other text
        changes nothing."""
        x = self._typed_position()
        if x is None:
            return
        self.sec_value.set(x)
        self.redraw()

    def _section_left(self):
        """The Position field left: a text typed over the panel's own is taken as
        Return takes it; an emptied field shows where the plane is again."""
        if self.sec_text.get() != self._sec_put:
            self._section_typed()
        self._section_unblank()

    def _section_unblank(self):
        """An emptied Position field shows the plane's position again: the plane
        always lies somewhere."""
        if not self.sec_text.get().strip():
            self.sec_text.set(num_text(units().from_si(float(self.sec_value.get()), "length")))
            self._sec_put = self.sec_text.get()

    def _typed_position(self):
        """The plane position (metres) that the Position text reads, or None for a
        text that is not a finite number. A position beyond the model's extent
        along the plane's axis is moved to its nearer end, and the field shows it:
        the plane is always drawn where the field says, also when the panel is
        built again (which starts a plane outside the extent at the mid-plane)."""
        x = value_si(self.sec_text)
        if not isinstance(x, float) or not math.isfinite(x):
            return None
        key = next((k for k, lab in self.sec_axes if lab == self.sec_axis.get()), "x")
        i = "xyz".index(key)
        lo, hi = float(self.sec_lo[i]), float(self.sec_hi[i])
        if not lo <= x <= hi:
            x = min(max(x, lo), hi)
            self.sec_text.set(num_text(units().from_si(x, "length")))
        self._sec_put = self.sec_text.get()
        return x

    def leave(self):
        # A slider redraw still pending would draw over the next step.
        job = getattr(self, "_sec_job", None)
        if job is not None:
            self._sec_job = None
            try:
                self.app.root.after_cancel(job)
            except tk.TclError:
                pass
        super().leave()

    def _judge_scale(self):
        """Mark the deformation scale field refused, saying what the view keeps, or
        take the mark away."""
        held = getattr(self, "_scale_entry", None)
        if held is None:
            return
        form, entry = held
        try:
            form.refuse(entry, _scale_problem(self.scale.get(),
                                              str(self.app.view_state.get("scale", "auto"))))
        except tk.TclError:
            pass

    def _range_left(self):
        """Redraw after a colour range field is left with a text other than the one
        last drawn (a focus that only passes through draws nothing anew). Without a
        fixed range the colours do not depend on it: the range is only kept, and drawn
        when the box is ticked."""
        if self.gone():
            return
        if (self.vmin.get(), self.vmax.get()) == getattr(self, "_range_drawn", None):
            return
        if self.range_manual.get():
            self.redraw()
        else:
            self.save()

    def toggle_particles(self):
        v = self.app.viewer
        v.toggle_particles()
        self.play.configure(text=key_tip(N_("Pause particles"), "particles")
                            if v.particles_running()
                            else key_tip(N_("Play particles"), "particles"))

    def save_into(self, record):
        # the choices are the view's, kept by the window, not the project's
        pass

    def save(self):
        choices = self.view_choices()
        if choices is not None:
            self.take_choices(choices)

    def take_choices(self, choices):
        self.app.settings.setdefault("view", {}).update(choices["view"])
        self.app.session.set_view(**choices["state"])

    def view_choices(self):
        app = self.app
        if app.result is not getattr(self, "_built_on", None) or self.gone():
            # the choices are those of a result the study no longer holds (a switch of
            # analysis dropped it), of a form already left, or labels of the language
            # before a switch (the field left as the window is made anew): they have
            # nothing to store
            return None
        vs, vw = {}, {}
        if hasattr(self, "field"):
            # the labels offered, as the mode's are (a label of the result changed since
            # is not among them)
            vs["field"] = self.field_ids[_index(self._field_labels, self.field.get())]
        if hasattr(self, "mode"):
            # The labels offered, not those of a result that arrived since.
            vs["mode"] = _index(self._mode_labels, self.mode.get())
        if hasattr(self, "deform"):
            vs["deform"] = bool(self.deform.get())
            # a scale saved without leaving its field (Ctrl+S, a step change) is
            # judged as leaving it judges it: a refused text says what the view keeps
            self._judge_scale()
            vs["scale"] = _scale_text(self.scale.get(),
                                      str(app.view_state.get("scale", "auto")))
            vs["edges"] = bool(self.edges.get())
        if hasattr(self, "style"):
            keys = list(STYLES)
            vw["style"] = keys[_index([tr(STYLES[k]) for k in keys], self.style.get())]
            if hasattr(self, "vectors"):
                vw["vectors"] = self.vec_keys[_index([tr(VECTORS[k]) for k in self.vec_keys],
                                                     self.vectors.get())]
            vw["overlay"] = bool(self.overlay.get())
            vw["cmap"] = self.cmaps[_index([tr(COLOURMAPS[k]) for k in self.cmaps],
                                           self.cmap.get())]
            vw["reverse"] = bool(self.reverse.get())
            vw["bands"] = BAND_CHOICES[_index(self.band_names, self.bands.get())]
            vw["range"] = "manual" if self.range_manual.get() else "auto"
            vw["range_most"] = bool(self.range_most.get())
            vw["vmin"] = stored_text_si(self.vmin)
            vw["vmax"] = stored_text_si(self.vmax)
        if hasattr(self, "sec_on"):
            if self.sec_text.get() != self._sec_put:
                typed = self._typed_position()
                if typed is not None:
                    self.sec_value.set(typed)
            self._section_unblank()
            # The handle of a pending slider redraw is kept: ``leave`` cancels it.
            vs["section"] = {
                "on": bool(self.sec_on.get()),
                "axis": next((k for k, lab in self.sec_axes if lab == self.sec_axis.get()), "x"),
                "value": float(self.sec_value.get()), "flat": bool(self.sec_flat.get()),
                "arrows": bool(self.sec_arrows.get())}
        return {"state": vs, "view": vw}

    def redraw(self):
        self.save()
        if hasattr(self, "vmin"):
            self._range_drawn = (self.vmin.get(), self.vmax.get())
        unit = self.app.results.current_unit()
        for label in getattr(self, "range_units", ()):
            label.configure(text=unit)
        for var in (getattr(self, "vmin", None), getattr(self, "vmax", None)):
            if var is not None:
                var._unit = unit
        if self.app.results.animating:
            self.app.results.stop_animation(redraw=False)
            self.app.results.toggle_animation(on=True)
        else:
            self.view()

    def view(self):
        self.app.results.draw()
