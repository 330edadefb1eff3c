"""The Design workspace: a part modelled feature by feature, the way CAD programs do it.

While the Geometry step shows a designed part, one :class:`Workspace` holds the
workspace: its commands fill the main window's ribbon through a
:class:`CommandBar` (with the Model / Drawing switch at the top of the
navigator), the feature tree (a ``FeatureTree``) fills the navigator, the
history bar runs under the view, and the view shows the part shaded with its
edges, or the three principal planes while there is no part. A feature is set up
in a ``PropertyPanel`` in the inspector, the plane of a new sketch is chosen
through a ``PlaneChoice``; the Drawing tab hosts the drawing sheet in place of
the view. Each of these is a part that the workspace makes and calls; the tree,
the plane choice and the property panel live in the private modules beside this
one. The names that scripts read from this module although they live elsewhere
(the tables of ``_designtables``, the tree's and the property form's functions,
some of ``geostore`` and ``widgets``) are handed on here and listed in ``__all__``.

Slow work runs on worker threads started by :func:`background` (automatic
garbage collection stays off while any runs, so Tk objects are only ever freed
on the Tk thread); :func:`run_then` hands a worker's result, or the exception it
raised, back to the Tk thread. These worker rules live in ``_background``. Display meshes of the feature list are built by a
:class:`Builder`, which shares equal requests and keeps the last
:data:`CACHE_SIZE` results of the window.

The tables of this module are constant: keys and values are the identifiers
stored in feature records, labels are untranslated texts translated where they
are shown.
"""

import collections
import copy
import json
import os
import queue
import sys
import traceback
import tkinter as tk
from tkinter import messagebox, ttk

import numpy as np

from .. import sketch as S
from ..geostore import (BASE_PLANES, COPY_KINDS, MODIFY_KINDS, REF_KINDS, base_frame, body_bbox,
                        built_bbox, needs_kernel, plane_frame, sketches_of)
from . import widgets
from . import _commandtable
from ._background import background, run_then
from ._keytexts import sequence
from ._session import file_stamps
from ._keytexts import tip as key_tip
from ._designprops import PropertyPanel
from ._designtables import KIND_LABEL, PLANE_COLOUR
from ._designtree import (SKETCH_COLOUR, SKETCH_LIGHT, _NEEDS_MATERIAL, _NEEDS_PLANE,
                          FeatureTree, PlaneChoice, _adds_material, _frame_of, _rename_uses,
                          new_feature, plane_label, plane_square, sketch_polylines)
from ._filenames import _default_file_name, file_stem
from .project import auto_mesh_size, follow_mesh_size, stamp_uids
from .i18n import N_, NC_, tr, trc
from .toolbar import layout_names
from .widgets import PAL, WrapLabel, px, return_presses
from ..geostore import FeatureError
# Handed on: scripts read these names from this module, the Design workspace's address
# for its tables, its feature-list functions and the property form's pick boxes.
from ..geostore import HOLE_SIZES, WHOLE_BODY, body_names, extruded, pick_box
from ..sketch_settle import solve
from ._designprops import curve_box, face_box, inside, picks_of
from ._designtables import (AXES, COIL_SHAPES, COMBINE_OPS, ENDS, FITS, HIGHLIGHT,
                            HOLE_TYPE_LABEL, MIRROR_PLANES, MODES, OPS, PLANE_LABEL, PLANE_WAYS,
                            SIDES, THREAD_SIZES)
from ._designtree import (_STATUS, design_mode, feature_icon, flat_faces, planes_before,
                          sketch_status, sources, summary)
from .widgets import Form, Tooltip, num_text, set_si, value_si

__all__ = [
    # the workspace
    "Builder", "CommandBar", "Workspace", "MassDialog", "PropertyPanel", "FeatureTree",
    "PlaneChoice", "background", "run_then", "ribbon_caption",
    # the command tables and layouts
    "CACHE_SIZE", "COMMANDS", "RIBBON_LABEL", "TABS", "LAYOUT", "SKETCH_LAYOUT",
    "DRAWING_LAYOUT", "DRAFT_ICONS",
    # the feature-list functions and tables used here
    "KIND_LABEL", "PLANE_COLOUR", "SKETCH_COLOUR", "SKETCH_LIGHT", "new_feature", "plane_label",
    "plane_square", "sketch_polylines", "stamp_uids",
    # handed on (above)
    "HOLE_SIZES", "WHOLE_BODY", "body_names", "extruded", "pick_box", "solve",
    "curve_box", "face_box", "inside", "picks_of",
    "AXES", "COIL_SHAPES", "COMBINE_OPS", "ENDS", "FITS", "HIGHLIGHT", "HOLE_TYPE_LABEL",
    "MIRROR_PLANES", "MODES", "OPS", "PLANE_LABEL", "PLANE_WAYS", "SIDES", "THREAD_SIZES",
    "_STATUS", "design_mode", "feature_icon", "flat_faces", "planes_before", "sketch_status",
    "sources", "summary",
    "Form", "Tooltip", "num_text", "set_si", "value_si",
]

units = widgets.units

#: Display meshes kept per window.
CACHE_SIZE = 10

# ---- command tables ---------------------------------------------------------------------

#: Feature command -> (kind, op, label, icon, tip).
COMMANDS = {
    "extrude": ("extrude", "add", N_("Extruded boss"), "extrude",
                N_("Extrude a sketch to add material")),
    "revolve": ("revolve", "add", N_("Revolved boss"), "revolve",
                N_("Turn a sketch about an axis to add material")),
    "sweep": ("sweep", "add", N_("Swept boss"), "sweep",
              N_("Move a profile along a path to add material")),
    "loft": ("loft", "add", N_("Lofted boss"), "loft",
             N_("Blend between two or more sections to add material")),
    "extrude_cut": ("extrude", "cut", N_("Extruded cut"), "extrude_cut",
                    N_("Extrude a sketch to remove material")),
    "revolve_cut": ("revolve", "cut", N_("Revolved cut"), "revolve_cut",
                    N_("Turn a sketch about an axis to remove material")),
    "sweep_cut": ("sweep", "cut", N_("Swept cut"), "sweep_cut",
                  N_("Move a profile along a path to remove material")),
    "loft_cut": ("loft", "cut", N_("Lofted cut"), "loft_cut",
                 N_("Blend between sections to remove material")),
    "hole": ("hole", "cut", N_("Hole tool"), "hole",
             N_("Drilled, counterbored, countersunk or tapped holes at sketch points")),
    "fillet": ("fillet", "modify", N_("Fillet"), "fillet", N_("Round the edges you pick")),
    "chamfer": ("chamfer", "modify", N_("Chamfer"), "chamfer", N_("Bevel the edges you pick")),
    "rib": ("rib", "add", N_("Rib"), "rib",
            N_("A wall of given thickness along an open sketch line")),
    "shell": ("shell", "modify", N_("Shell"), "shell",
              N_("Hollow the part out, leaving walls; picked faces are left open")),
    "pattern_linear": ("pattern_linear", "pattern", N_("Linear pattern"), "pattern_linear",
                       N_("Copies of a feature in a row")),
    "pattern_circular": ("pattern_circular", "pattern", N_("Circular pattern"),
                         "pattern_circular", N_("Copies of a feature round an axis")),
    "mirror": ("mirror", "pattern", N_("Mirror"), "mirror",
               N_("A mirror image of a feature or of the whole part")),
    "plane": ("plane", "ref", N_("Plane"), "plane",
              N_("A reference plane to sketch on: offset, at an angle or through three points")),
    "axis": ("axis", "ref", N_("Axis"), "axis",
             N_("A reference axis through two points, for circular patterns")),
    "draft": ("draft", "modify", N_("Draft"), "draft",
              N_("Tilt flat walls by an angle so a moulded part leaves its mould")),
    "thread": ("thread", "modify", N_("Thread"), "thread",
               N_("An ISO metric thread on a hole or a shaft (cosmetic or modelled)")),
    "coil": ("coil", "add", N_("Coil"), "coil",
             N_("A spring: a round or square section wound round an axis")),
    "combine": ("combine", "body", N_("Combine"), "combine", N_("Join, cut or intersect bodies")),
    "split": ("split", "body", N_("Split"), "split", N_("Cut a body in two by a plane")),
    "move": ("move", "body", N_("Move/Copy"), "move", N_("Move or turn a body, or a copy of it")),
}

#: Shorter button captions of a few feature commands.
RIBBON_LABEL = {"extrude": N_("Extrude"), "revolve": N_("Revolve"), "hole": N_("Hole")}

#: The workspace's tabs on the navigator switch: (key, label).
TABS = [("features", N_("Model")), ("drawing", N_("Drawing"))]

#: Tab key -> ribbon layout of the Model tab.
LAYOUT = {"features": [
    "||" + NC_("ribbon", "Solid"),
    "|" + NC_("ribbon", "Sketch"),
    "exit",
    "|" + NC_("ribbon", "Create"),
    "extrude", "revolve", "hole",
    (NC_("ribbon", "More"), ["sweep", "loft", "rib", "coil"]),
    (NC_("ribbon", "Remove"), ["extrude_cut", "revolve_cut", "sweep_cut", "loft_cut"]),
    "|" + NC_("ribbon", "Modify"),
    "fillet", "chamfer", "shell", "draft", "thread",
    (NC_("ribbon", "Pattern"), ["pattern_linear", "pattern_circular", "mirror"]),
    "|" + NC_("ribbon", "Bodies"),
    "combine", "split", "move",
    "|" + NC_("ribbon", "Construct"),
    "plane", "axis",
    "|" + NC_("ribbon", "Configure"),
    "parameters",
    "|" + NC_("ribbon", "Inspect"),
    "measure", "mass",
    "|" + N_("Simulation"),
    "simulate",
    "||" + NC_("ribbon", "Utilities"),
    "|" + NC_("ribbon", "Make"),
    (N_("Export"), ["export_step", "export_brep", "export_stl"]),
    "|" + NC_("ribbon", "Utility"),
    "rebuild",
]}

#: The ribbon layout of sketch mode.
SKETCH_LAYOUT = [
    "||" + NC_("ribbon", "Sketch"),
    "|" + NC_("ribbon", "Create"),
    "line",
    (NC_("ribbon", "Rectangle"), ["rectangle", "rect_centre", "rect_3pt"]),
    (NC_("ribbon", "Circle"), ["circle", "circle_2pt", "circle_3pt"]),
    "arc",
    (NC_("ribbon", "Draw"), ["centreline", "point", "slot", "polygon", "spline", "text"]),
    "|" + NC_("ribbon", "Modify"),
    "offset", "mirror",
    (NC_("ribbon", "Pattern"), ["pattern_linear", "pattern_circular"]),
    (NC_("ribbon", "Modify"), ["fillet", "chamfer", "trim", "merge", "project"]),
    "|" + NC_("ribbon", "Constraints"),
    (NC_("ribbon", "Dimension"), ["dimension", "dim_h", "dim_v", "dim_a", "dim_angle",
                                  "dim_r", "dim_d"]),
    "relations",
    "|" + NC_("ribbon", "Options"),
    "construction", "select",
    "|" + NC_("ribbon", "Finish sketch"),
    "exit",
]

#: The ribbon layout of the Drawing tab (no tab item: the navigator switch chooses it).
DRAWING_LAYOUT = [
    "|" + NC_("ribbon", "Sheet"),
    "update", "section",
    (N_("Detail view"), ["detail_circle", "detail_rect", "detail_free"]),
    "dimension",
    (N_("Export"), ["pdf", "dxf", "svg", "png", "DXFIN"]),
    "|" + NC_("ribbon", "Draw"),
    "LINE", "CIRCLE",
    (NC_("ribbon", "More"), ["PLINE", "ARC", "RECTANG", "POLYGON", "ELLIPSE", "SPLINE",
                             "POINT"]),
    "|" + NC_("ribbon", "Modify"),
    "MOVE", "TRIM",
    (NC_("ribbon", "Edit"), ["COPY", "OFFSET", "FILLET", "ROTATE", "SCALE", "MIRROR",
                             "STRETCH", "ARRAY", "EXTEND", "CHAMFER", "BREAK", "JOIN",
                             "EXPLODE", "MATCHPROP", "ERASE"]),
    "|" + NC_("ribbon", "Annotate"),
    "TEXT",
    (NC_("ribbon", "Dimension"), ["DIMLINEAR", "DIMALIGNED", "DIMANGULAR", "DIMRADIUS",
                                  "DIMDIAMETER", "LEADER", "MTEXT"]),
    "HATCH",
    "|" + NC_("ribbon", "Layers"),
    "LAYER", "PROPERTIES",
]

#: Drafting command -> icon of its button in the Drawing tab.
DRAFT_ICONS = {
    "LINE": "line", "PLINE": "polyline", "CIRCLE": "circle", "ARC": "arc",
    "RECTANG": "rectangle", "POLYGON": "polygon", "ELLIPSE": "ellipse", "SPLINE": "spline",
    "POINT": "point", "MOVE": "move", "COPY": "d_copy", "ROTATE": "d_rotate", "TRIM": "trim",
    "OFFSET": "offset", "FILLET": "fillet", "SCALE": "d_scale", "MIRROR": "mirror",
    "STRETCH": "d_stretch", "ARRAY": "d_array", "EXTEND": "d_extend", "CHAMFER": "chamfer",
    "BREAK": "d_break", "JOIN": "d_join", "EXPLODE": "d_explode", "MATCHPROP": "matchprop",
    "ERASE": "d_erase", "TEXT": "text", "MTEXT": "mtext", "DIMLINEAR": "dim_h",
    "DIMALIGNED": "dim_a", "DIMANGULAR": "dim_angle", "DIMRADIUS": "dim_r",
    "DIMDIAMETER": "dim_d", "LEADER": "leader", "HATCH": "hatch", "LAYER": "layers",
    "PROPERTIES": "properties", "DXFIN": "import",
}

# The Model tab's own entries: name -> (label, icon, method, argument, tip).
_MODEL_ENTRIES = (
    ("exit", N_("Sketch"), "sketch", "new_sketch", None,
     N_("Draw a sketch on the plane picked in the tree, then extrude it")),
    ("mass", N_("Mass"), "mass", "mass_properties", None,
     N_("Volume, surface area, mass, centre of mass and moments of inertia")),
    ("rebuild", N_("Rebuild"), "rebuild", "rebuild", None, N_("Build the part again")),
    ("parameters", N_("Parameters"), "parameters", "parameters_dialog", None,
     N_("Named values and equations that drive dimensions")),
    ("measure", N_("Measure"), "measure", "measure", None,
     N_("Distance, angle, length, area or radius of what you click")),
    ("export_step", N_("STEP (.step)"), "export_cad", "export_part", "step",
     N_("Save the part for other CAD programs")),
    ("export_brep", N_("BREP (.brep)"), "export_cad", "export_part", "brep",
     N_("Save the part as OpenCASCADE BREP")),
    ("export_stl", N_("STL (.stl)"), "export_cad", "export_part", "stl",
     N_("Save the part's surface for 3D printing")),
    # the Simulate button of the command table
    ("simulate", _commandtable.COMMAND["simulate"].at[0].label,
     _commandtable.COMMAND["simulate"].icon, "simulate", None,
     _commandtable.COMMAND["simulate"].at[0].tip),
)

# The Model tab's entries whose keys the workspace binds itself.
_KEYED = frozenset(c.id for c in _commandtable.COMMANDS if c.owner == "design")

# The Drawing tab's fixed commands: name -> (label, translated?, icon, sheet method, args, tip).
_SHEET_ENTRIES = (
    ("update", N_("Update"), True, "rebuild", "update_sheet", (),
     N_("Lay the views out again from the part as it is now")),
    ("section", N_("Section view"), True, "section", "start_section", (),
     N_("Click a view where it should be cut (Shift for a horizontal cut)")),
    ("dimension", N_("View dimension"), True, "dimension", "start_dimension", (),
     N_("Click two points (or a circle) of a view, then where the dimension goes. "
        "It follows the part when the part changes")),
    ("detail_circle", N_("Circle"), True, "detail", "start_detail", ("circle",),
     N_("Drag out a circle round part of a view: it is drawn again, larger")),
    ("detail_rect", N_("Square or rectangle"), True, "detail_rect", "start_detail", ("rect",),
     N_("Drag a rectangle round part of a view (Shift for a square)")),
    ("detail_free", N_("Freehand"), True, "detail_free", "start_detail", ("free",),
     N_("Draw round part of a view with the mouse")),
    ("pdf", "PDF", False, "export", "export", (".pdf",), N_("Save as PDF")),
    ("dxf", "DXF", False, "export", "export", (".dxf",),
     N_("Save as DXF (AutoCAD R12, millimetres, with the layers)")),
    ("svg", "SVG", False, "export", "export", (".svg",), N_("Save as SVG")),
    ("png", "PNG", False, "image", "export", (".png",), N_("Save as a picture")),
)

# Mesh qualities: (divisor of the part size, elements per full turn of a curved edge).
_QUALITY = {"fine": (40, 90), "gl": (14, 48), "view": (10, 28)}

_TAB_ALIASES = {"model": "features", "evaluate": "features", "reference": "features"}

# ---- display builder -------------------------------------------------------------------

def _kernel_modules():
    """(session, kernel) when a CAD session can be started, else None."""
    # loaded on first use, not with the window (start-up time)
    from ..cad import session
    if not session.available():
        return None
    try:
        # loaded on first use, not with the window (start-up time)
        from ..cad import kernel
    except ImportError:
        return None
    return session, kernel


def _cacheable(result):
    """Meshes and feature failures are kept; other failures are asked again."""
    return not isinstance(result, BaseException) or isinstance(result, FeatureError)


class Builder:
    """Builds display meshes of a design on worker threads and keeps the last few.

    ``get`` answers from the window's cache at once, joins a build of the same key
    that is running, or starts one; callbacks get a ``ModelMesh`` (with ``error``,
    the ``FeatureError`` that stopped the build or None, when the CAD kernel made
    it) or the exception that stopped the build, on the Tk thread. The cache is
    shared by every builder of the window (``App._design_cache``), holds at most
    :data:`CACHE_SIZE` results, least recently used first, and keeps meshes and
    feature failures only. Keys include the design parameters."""

    def __init__(self, app):
        self.app = app
        cache = getattr(app, "_design_cache", None)
        if cache is None:
            cache = collections.OrderedDict()
            app._design_cache = cache
        self.cache = cache
        self.waiting = {}
        self.results = queue.Queue()
        self.alive = True
        self._polling = False

    def quality(self, fine):
        """"fine", "gl" (the viewer draws with OpenGL) or "view"."""
        if fine:
            return "fine"
        try:
            return "gl" if self.app.viewer.gl_wanted() else "view"
        except AttributeError:
            return "view"

    @staticmethod
    def key(g, fine=False):
        """The key text of design ``g``: its features, rollback, ``fine`` and parameters,
        and the stamps of the part files it imports (one saved again builds anew)."""
        data = [g.get("features", []), g.get("rollback"), fine, g.get("parameters") or []]
        stamps = file_stamps({"geometry": g})
        if stamps:
            data.append(stamps)
        return json.dumps(data, sort_keys=True, default=str)

    def busy(self):
        """True while any request of this builder waits for its build."""
        return bool(self.waiting)

    def cache_key(self, g, fine=False):
        """The key under which ``get`` keeps the result for ``g`` at ``fine``'s quality."""
        q = self.quality(fine)
        return self.key(g, False if q == "view" else q)

    def get(self, g, callback, fine=False):
        """Call ``callback`` with the display mesh of ``g`` (or its failure): inside this
        call when cached, else from the poll once the build has finished."""
        k = self.cache_key(g, fine)
        q = self.quality(fine)
        if k in self.cache:
            self.cache.move_to_end(k)
            callback(self.cache[k])
            return
        if k in self.waiting:
            self.waiting[k].append(callback)
            return
        self.waiting[k] = [callback]
        background(self._build, k, copy.deepcopy(g), q)
        if not self._polling:
            self._polling = True
            self.app.root.after(60, self._poll)

    def _build(self, k, g, fine):
        """Worker: build ``g`` at the quality word ``fine`` and queue (k, result)."""
        div, per_turn = _QUALITY.get(fine, _QUALITY["view"])
        try:
            mods = _kernel_modules()
            if mods is not None:
                _session, kernel = mods
                try:
                    lo, hi = body_bbox(copy.deepcopy(g), 3)
                    size = float(np.max(np.asarray(hi) - np.asarray(lo)))
                except ValueError:
                    size = 0.1
                part = kernel.build(g, display=(size / div, per_turn))
                if part.mesh is None:
                    result = part.error if part.error is not None else RuntimeError(
                        tr("There is nothing to show"))
                else:
                    result = part.mesh
                    result.error = part.error
                    # features the part is built without (a cut that cuts nothing)
                    result.warnings = list(getattr(part, "warnings", None) or ())
            else:
                # loaded on first use, not with the window (start-up time)
                from ..drawing import model_mesh, part_geometry
                lo, hi = body_bbox(copy.deepcopy(g), 3)
                size = float(np.max(np.asarray(hi) - np.asarray(lo)))
                result = model_mesh(part_geometry(g, 3), size / div, curvature=per_turn)
            # the view sorts the part's edges by the faces on either side (seams left
            # out): the table of them is a loop over every triangle, made here once
            # instead of on the Tk thread when the part is first shown
            normals = getattr(result, "edge_normals", None)
            if normals is not None:
                normals()
            # and so is the outward orientation a face pick takes its flat faces from
            oriented = getattr(result, "oriented", None)
            if oriented is not None:
                oriented()
        except Exception as e:  # noqa: BLE001 - the failure is the result
            result = e
        self.results.put((k, result))

    def _poll(self):
        """Tk timer: hand finished builds to their callbacks."""
        while True:
            try:
                k, result = self.results.get_nowait()
            except queue.Empty:
                break
            if _cacheable(result):
                self.cache[k] = result
                self.cache.move_to_end(k)
                while len(self.cache) > CACHE_SIZE:
                    self.cache.popitem(last=False)
            for cb in self.waiting.pop(k, []):
                if not self.alive:
                    continue
                try:
                    cb(result)
                except tk.TclError:
                    pass
                except Exception:  # noqa: BLE001 - reported; the other callbacks still run
                    try:
                        self.app.root.report_callback_exception(*sys.exc_info())
                    except Exception:  # noqa: BLE001 - no way left to report it
                        traceback.print_exc()
        if self.waiting:
            try:
                self.app.root.after(60, self._poll)
            except tk.TclError:
                self._polling = False
        else:
            self._polling = False

    def wait(self, timeout=120.0):
        """Process window events until no request waits, or ``timeout`` seconds."""
        import time
        t0 = time.time()
        while self.waiting and time.time() - t0 < timeout:
            self.app.root.update()
            time.sleep(0.01)


# ---- command bar -----------------------------------------------------------------------

class CommandBar:
    """The workspace's commands in the main window's ribbon, and its Model / Drawing
    switch at the top of the navigator.

    ``set_commands`` turns a layout and a command set (name -> (label, icon,
    command, tip)) into ribbon items; names the set lacks are not shown. ``press``
    marks the active tool, which stays marked across sets that show it.
    ``enable_tabs`` with anything but None locks the switch."""

    SWITCH = (("model", N_("Model"), "part"), ("drawing", N_("Drawing"), "drawing"))

    def __init__(self, app):
        self.app = app
        self.tab = tk.StringVar(master=app.root, value="features")
        self.on_tab = lambda key: None
        self._locked = False
        self._pressed = None

    def set_tabs(self, tabs, current):
        """Show the switch for the tab ``current``; ``tabs`` is the workspace's list."""
        self.tab.set(current)
        self._show_modes()

    def _show_modes(self):
        selected = "drawing" if self.tab.get() == "drawing" else "model"
        choices = [(key, tr(label), icon) for key, label, icon in self.SWITCH]
        self.app.ribbon_contexts.set_modes(choices, selected,
                           lambda key: self.on_tab("features" if key == "model" else "drawing"))
        self._apply_lock()

    def _apply_lock(self):
        state = "disabled" if self._locked else "!disabled"
        modes = getattr(self.app, "modes", None)
        for b in (getattr(modes, "buttons", None) or {}).values():
            b.state([state])

    def enable_tabs(self, keys):
        """None unlocks the switch; any other value locks it."""
        self._locked = keys is not None
        self._apply_lock()
        try:
            self.app.ws_button.state(["disabled" if self._locked else "!disabled"])
        except tk.TclError:
            pass

    def set_commands(self, layout, specs):
        """Replace the ribbon's contents with ``specs`` placed by ``layout``."""
        items = []
        for entry in layout:
            if isinstance(entry, str) and entry.startswith("||"):
                items.append(("|tab", ribbon_caption(entry[2:]), "", None, ""))
            elif isinstance(entry, str) and entry.startswith("|"):
                items.append(("|group", ribbon_caption(entry[1:]), "", None, ""))
            elif isinstance(entry, tuple):
                caption, names = entry
                sub = [(n, specs[n][0], specs[n][1], specs[n][2]) for n in names if n in specs]
                if sub:
                    items.append(("menu:" + caption, ribbon_caption(caption), sub[0][2], sub,
                                  ", ".join(s[1] for s in sub)))
            elif entry in specs:
                label, icon, command, tip = specs[entry]
                items.append((entry, label, icon, command, tip))
        self.app.ribbon_contexts.set(items, owner=self)
        self.press(self._pressed)

    def press(self, name):
        """Show ``name`` as the active tool (None clears the marking)."""
        self._pressed = name
        self.app.ribbon_contexts.context.press(name)


def ribbon_caption(text):
    """The caption of a ribbon tab, group or drop-down: the "ribbon" translation of
    ``text`` when the catalogue has one that differs, else its plain translation."""
    t = trc("ribbon", text)
    return t if t != text else tr(text)


# ---- the workspace ---------------------------------------------------------------------



class Workspace:
    """The Design workspace of one showing of the Geometry step.

    Made by the Geometry step panel; ``open`` takes over the ribbon, the
    navigator's lower part and the stage, ``close`` gives them back. ``mode`` is
    "model", "property", "plane", "sketch", "drawing" or "measure". The tabs are
    "features" (Model), "sketch" and "drawing".

    The workspace keeps the mode and runs the flows between modes: a feature set up
    in the property panel (``prop``, a :class:`PropertyPanel`), a sketch edited in the
    graphics area (``editor``), the plane of a new sketch chosen. Its parts, made here
    and called through their own methods: ``builder`` (display meshes),
    ``feature_tree`` (the :class:`FeatureTree` in the navigator and the edits of the
    list), ``plane_choice`` (the :class:`PlaneChoice` of a sketch plane, and planes made
    on faces), ``bar`` (the :class:`CommandBar`, from ``open`` on), ``history`` (the
    history bar) and ``sheet`` (the drawing sheet of the Drawing tab)."""

    def __init__(self, panel):
        self.panel = panel
        self.app = panel.app
        self.builder = Builder(self.app)
        self.mode = "model"
        self.prop = None
        self.editor = None
        self.sheet = None
        self.bar = None
        self.feature_tree = FeatureTree(self)
        self.plane_choice = PlaneChoice(self)
        self.selected_plane = None
        self.error = None
        self.warnings = []
        self.error_index = None
        self.history = None
        self.hidden_bodies = set()
        self._shown_key = None
        self._asked = 0      # number of the latest display request
        self._answered = 0   # number of the latest display request completed
        self._busy_cursor = False
        self._tool_after = None  # the sketch tool that a sketch being started takes

    @property
    def p(self):
        """The project record of the main window (always the current one)."""
        return self.app.document.project

    @property
    def feats(self):
        """The project's own feature list (not a copy)."""
        return self.p["geometry"].setdefault("features", [])

    # ---- lifecycle and tabs

    def open(self, parent):
        """Put the workspace into the window: ribbon, switch, tree, history bar."""
        app = self.app
        app.workspaces.opened(self)
        app.viewer.design = True
        self.bar = CommandBar(app)
        self.bar.on_tab = self.tab_changed
        app.ribbon_contexts.give_back(self.bar)
        self.bar.set_tabs([(k, tr(label)) for k, label in TABS], "features")
        self.show_tab("features")
        if getattr(app.viewer, "viewbar", None) is not None:
            app.viewer.viewbar.update_mode()
        stamp_uids(self.feats)
        self.build_tree(app.outline_pane.take(self, tr("Feature tree")))
        # loaded on first use, not with the window (start-up time)
        from .history import HistoryBar
        self.history = HistoryBar(app.stage, self)
        self.history.pack(side="bottom", fill="x", before=app.stage_body)
        ttk.Separator(app.stage, orient="horizontal").pack(side="bottom", fill="x",
                                                           before=self.history)

    def close(self):
        """Take the workspace out of the window."""
        app = self.app
        app.workspaces.closed(self)
        self.builder.alive = False
        if self._busy_cursor:
            self._busy_cursor = False
            try:
                app.root.configure(cursor="")
            except tk.TclError:
                pass
        if self.editor is not None:
            self.editor.destroy()
            self.editor = None
        if self.sheet is not None:
            self.sheet.destroy()
            self.sheet = None
        app.show_in_stage(None)
        app.ribbon_contexts.give_back(None)
        app.outline_pane.release(self)
        if self.history is not None:
            for w in app.stage.pack_slaves():
                if str(w) != str(app.stage_body):
                    w.destroy()
            self.history = None
        app.viewer.set_pick(None)
        app.viewer.design = False
        # the view's caption and the workspace's notes stood in the status line
        app.hint("")
        if getattr(app.viewer, "viewbar", None) is not None:
            app.viewer.viewbar.update_mode()
        app.root.unbind(sequence(_commandtable.COMMAND["rebuild"].keys[0]))

    def hold(self):
        """The feature edit open in the workspace, kept while the Geometry step is shown
        anew (a settings change, a finished mesh): the feature as its panel reads, and
        the sketch being edited with its history; None when no feature is being edited.
        The equations as the panel first opened and whether the form was edited go with
        it: the panel made again keeps the units they were typed in, and still asks
        before a change is left. So does a value being typed into the sketch's dimension
        entry (``SketchEditor.held_entry``)."""
        prop = self.prop
        if prop is None or self.mode not in ("property", "sketch"):
            return None
        edited = prop.edited()
        if self.mode == "property":
            prop._safe_read()
        held = {"f": copy.deepcopy(prop.f), "index": prop.index, "new": prop.new,
                "opened_expr": copy.deepcopy(prop.opened_expr), "edited": edited}
        ed = self.editor
        if self.mode == "sketch" and ed is not None and prop.sketch_key is not None:
            entry = ed.held_entry()
            ed._close_entry(keyboard=False)
            held["sketch"] = {"key": prop.sketch_key, "sk": copy.deepcopy(ed.sk),
                              "undo": copy.deepcopy(ed.undo_stack),
                              "redo": copy.deepcopy(ed.redo_stack), "entry": entry}
        return held

    def resume(self, held):
        """Open again the feature edit that ``hold`` kept, its sketch in the editor as it
        was left (leaving the sketch without changes still gives the sketch before)."""
        self.open_property(held["f"], held["index"], held["new"])
        sketch_held = held.get("sketch")
        prop = self.prop
        if prop is not None:
            if "opened_expr" in held:
                prop.opened_expr = copy.deepcopy(held["opened_expr"])
            prop.edited_before = bool(held.get("edited"))
        if sketch_held is None or prop is None:
            return
        prop.edit_sketch(sketch_held["key"])
        ed = self.editor
        if ed is not None:
            ed.sk = sketch_held["sk"]
            ed.undo_stack[:] = sketch_held["undo"]
            ed.redo_stack[:] = sketch_held["redo"]
            ed._after_history()
            ed.restore_entry(sketch_held.get("entry"))

    def tab_changed(self, key):
        """A request for the tab ``key`` (from the switch, the menus or a tutorial)."""
        key = _TAB_ALIASES.get(key, key)
        if self.mode == "sketch" and key != "sketch":
            self.bar.tab.set("sketch")
            return
        if key == "drawing" and self.mode == "property" and not self.may_leave_form():
            # the sheet would take the place of the edited form
            self.bar.tab.set("features")
            return
        if key != "drawing" and self.mode == "drawing":
            self.close_drawing()
            ws = self.app.workspaces.design
            if ws is not None and ws is not self:
                ws.tab_changed(key)
            return
        self.show_tab(key)
        if key == "drawing" and self.mode != "drawing":
            self.open_drawing()

    def show_tab(self, key):
        """Show the tab ``key`` and install its command set; ``mode`` is not changed."""
        key = _TAB_ALIASES.get(key, key)
        self.bar.tab.set(key)
        self.bar._show_modes()
        if key == "features":
            self.bar.set_commands(LAYOUT["features"], self._model_commands())
        elif key == "sketch":
            self._sketch_commands()
        elif key == "drawing":
            self._drawing_commands()

    def _model_commands(self):
        specs = {}
        for name in layout_names(LAYOUT["features"]):
            if name not in COMMANDS:
                continue
            _kind, _op, label, icon, tip = COMMANDS[name]
            specs[name] = (tr(RIBBON_LABEL.get(name, label)), icon,
                           lambda n=name: self.start(n), tr(label) + ": " + tr(tip))
        for name, label, icon, method, arg, tip in _MODEL_ENTRIES:
            if arg is None:
                command = (lambda m=method: getattr(self, m)())
            else:
                command = (lambda m=method, a=arg: getattr(self, m)(a))
            shown = key_tip(tip, name) if name in _KEYED else tr(tip)
            specs[name] = (tr(label), icon, command, shown)
        return specs

    def _sketch_commands(self):
        """Install the sketch tools of the sketch editor in the ribbon."""
        # the editor is no load of the design module's own, which loads without it (the
        # window has loaded it at start-up)
        from . import planesketch
        specs = {}
        if self.mode == "sketch":
            specs["exit"] = (tr("Exit sketch"), "sketch", self.exit_sketch,
                             tr("Keep the sketch and go back to the feature"))
        else:
            specs["exit"] = (tr("Sketch"), "sketch", self.new_sketch,
                             tr("Draw a sketch on the plane picked in the tree, then extrude it"))
        for name, label, icon, tip in planesketch.TOOLS:
            specs[name] = (trc("cad", label) if name == "dimension" else tr(label), icon,
                           lambda n=name: self.sketch_tool(n), tr(tip))
        for name, label, _kind, tip in planesketch.DIMENSION_TOOLS:
            specs[name] = (tr(label), name, lambda n=name: self.sketch_tool(n), tr(tip))
        for name, label, icon, tip in planesketch.COMMANDS:
            specs[name] = (tr(label), icon, lambda n=name: self.sketch_command(n), tr(tip))
        self.bar.set_commands(SKETCH_LAYOUT, specs)
        if self.editor is not None:
            self.bar.press(self.editor.tool_name)

    def _drawing_commands(self):
        """Install the drawing sheet's commands and the drafting commands in the ribbon."""
        # loaded on first use, not with the window (start-up time)
        from ..draft import commands

        def on_sheet(method, *args):
            def call():
                if self.sheet is not None:
                    # the button acts on a field typed into and not left as leaving it does
                    self.app.typed_taken()
                if self.sheet is not None:
                    getattr(self.sheet, method)(*args)
            return call

        specs = {}
        for name, label, translated, icon, method, args, tip in _SHEET_ENTRIES:
            specs[name] = (tr(label) if translated else label, icon, on_sheet(method, *args),
                           tr(tip))
        for name, (_gen, label, help_) in commands.REGISTRY.items():
            if name not in DRAFT_ICONS and name != "LAYERS":
                continue
            aliases = sorted(a for a, n in commands.ALIASES.items() if n == name)
            bar_name = "LAYER" if name == "LAYERS" else name
            tip = tr(help_) + "  (" + "".join([name] + [", " + a for a in aliases]) + ")"
            specs[bar_name] = (tr(label), DRAFT_ICONS.get(bar_name, "layers"),
                               on_sheet("run", name), tip)
        self.bar.set_commands(DRAWING_LAYOUT, specs)

    # ---- parameters, measuring, export

    def simulate(self):
        """Go on to the simulation steps (the Simulation workspace and its step rail)."""
        self.app.switch_workspace("simulation")

    def parameters_dialog(self):
        """Open a Parameters window (in the Model and Drawing tabs)."""
        if self.mode in ("model", "drawing"):
            # loaded on first use, not with the window (start-up time)
            from .parameters import ParametersDialog
            ParametersDialog(self.app, self)

    def measure(self):
        """Start the Measure tool (in the Model tab, one at a time)."""
        if self.mode == "model":
            # loaded on first use, not with the window (start-up time)
            from .measure import MeasureTool
            MeasureTool(self)

    def export_part(self, fmt):
        """Save the part as built up to the marker: "step", "brep" or "stl"."""
        # loaded on first use, not with the window (start-up time)
        from ..cad import session
        app = self.app
        root = app.root
        if not session.available():
            messagebox.showinfo(tr("Export"), tr("Saving the part needs the gmsh Python "
                                                 "package (pip install gmsh)."), parent=root)
            return
        # a feature or sketch open is in no design until its OK: the file would be the part
        # without what its form shows, a value typed and not left in it among them
        if not app.document.leave_editing():
            return
        # the project's name with its separators and dots made "_": a name of a
        # hand-edited or received project never points the dialog into another folder
        base = _default_file_name(file_stem(self.p), "part")
        path = _asksaveasfilename(parent=root, title=tr("Export"), defaultextension="." + fmt,
                                  initialfile=base + "." + fmt,
                                  filetypes=[(fmt.upper(), "*." + fmt)])
        if not path:
            return
        snap = copy.deepcopy(self.p["geometry"])
        app.hint(tr("Saving {file} ...").format(file=os.path.basename(path)))

        def work():
            # loaded on first use, not with the window (start-up time)
            from ..cad import kernel
            s = session.session()
            with s.build_lock:
                # named where picks, threads or drafts need the names (as the mesh's build)
                part = kernel.build(snap, names=needs_kernel(snap), s=s)
                if part.error is not None and part.built == 0:
                    raise part.error
                # the triangles a 60th of the part saved: a suppressed feature (or one past
                # the marker) is not in it, and made them coarse
                lo, hi = built_bbox(copy.deepcopy(snap), 3, part.error)
                h = float(np.max(np.asarray(hi) - np.asarray(lo))) / 60.0
                kernel.export(path, fmt, s=s, h=h)
            return part

        def done(out):
            if isinstance(out, BaseException):
                messagebox.showerror(tr("Export"), str(out), parent=root)
                return
            note = ""
            if out.error is not None:
                i = getattr(out.error, "index", None)
                feats = self.feats
                name = ""
                if isinstance(i, int) and 0 <= i < len(feats):
                    name = feats[i].get("name") or ""
                note = " " + tr("(only the features before '{name}', which failed)").format(
                    name=name)
            app.log(tr("Part saved as {file}.").format(file=path) + note)
            app.hint(tr("Saved {file}").format(file=os.path.basename(path)))

        run_then(root, work, done)

    # ---- model display

    def geometry(self, upto=None, extra=None):
        """A copy of the project's geometry with the first ``upto`` features (all when
        None) and a copy of ``extra`` after them; the rollback is kept."""
        g = copy.deepcopy(self.p["geometry"])
        feats = copy.deepcopy(self.feats if upto is None else self.feats[:upto])
        if extra is not None:
            feats.append(copy.deepcopy(extra))
        g["features"] = feats
        return g

    def show_model(self, upto=None, extra=None, faces=None, curves=None, then=None, title=""):
        """Show the part of the first ``upto`` features (all when None) and ``extra``.

        ``faces`` and ``curves`` map tags to highlight colours; ``then`` gets None
        (nothing to build), the exception of a failed build, or the shown mesh.
        Requests are numbered: an older one that ends after a newer one only updates
        the error fields (unless a newer one has completed) and calls ``then``; opening
        a property panel counts as a newer request."""
        feats = copy.deepcopy(self.feats if upto is None else self.feats[:upto])
        if extra is not None:
            feats.append(extra)
        g = copy.deepcopy(self.p["geometry"])
        g["features"] = feats
        whole = upto is None and extra is None
        if not whole:
            g.pop("rollback", None)
        self._asked += 1
        number = self._asked
        if not any(_makes_body(f) for f in feats):
            self.empty_view(extra)
            self._shown_key = None
            self._answered = number
            if then is not None:
                then(None)
            return
        key = Builder.key(g)
        if self.builder.cache_key(g) not in self.builder.cache:
            self.app.hint(tr("Building the part ..."))

        def received(mm):
            self.app.hint("")
            self._completed(mm, number, key, upto, extra, faces, curves, then, title, whole)

        self.builder.get(g, received)

    def _completed(self, mm, number, key, upto, extra, faces, curves, then, title, whole):
        if not self.builder.alive:
            return
        outdated = number < self._answered     # a newer request has completed
        stale = number < self._asked           # a newer request was made
        if not outdated:
            self._answered = number
        if isinstance(mm, BaseException):
            if not outdated:
                self.error = str(mm)
                self.warnings = []
                if not stale and self.mode in ("model", "property"):
                    self.app.viewer.message(tr("The part could not be built"), str(mm))
                    self._shown_key = None
            if then is not None:
                then(mm)
            return
        err = getattr(mm, "error", None)
        if not outdated:
            self.error = str(err) if err is not None else None
            self.warnings = [str(w) for w in getattr(mm, "warnings", None) or ()]
            if whole:
                index = getattr(err, "index", None) if err is not None else None
                if index != self.error_index:
                    self.error_index = index
                    try:
                        self.feature_tree.refill()
                    except tk.TclError:
                        pass
                if self.history is not None:
                    self.history.refresh()
        mm = self._visible(mm)
        if (not stale and self.mode in ("model", "property")
                and (key != self._shown_key or faces or curves or title)):
            if not title:
                self.app.hint(self._rebuild_text())
            self.app.viewer.solid(mm, title=title or None, faces=faces, curves=curves)
            self._shown_key = None if (faces or curves) else key
            current = sketches_of(extra) if extra is not None and self.mode == "property" else None
            self.show_sketches(None if upto is None else min(upto, len(self.feats)), current)
        if then is not None:
            then(mm)

    def _visible(self, mm):
        """``mm`` without the faces and edges of the bodies in ``hidden_bodies``."""
        part = getattr(mm, "part", None)
        face_body = getattr(part, "face_body", None) if part is not None else None
        if part is None or not self.hidden_bodies or not face_body:
            return mm
        # loaded on first use, not with the window (start-up time)
        from ..drawing import ModelMesh
        faces = {t: tri for t, tri in mm.faces.items()
                 if face_body.get(t) not in self.hidden_bodies}
        keep = set()
        for tri in faces.values():
            keep.update(int(i) for i in np.asarray(tri).ravel())
        curves = {t: lines for t, lines in mm.curves.items()
                  if len(lines) and len(lines[0]) and int(lines[0][0]) in keep}
        out = ModelMesh(mm.nodes, curves, faces)
        for name in ("face_names", "curve_names", "part", "error"):
            setattr(out, name, getattr(mm, name, None))
        return out

    def rebuild(self):
        """Forget every cached display mesh and show the part again: with a feature's
        form open, the part with the feature as the form holds it (what the form's own
        preview shows, a value typed and not left in it)."""
        self.builder.cache.clear()
        self._shown_key = None
        if self.mode == "property" and self.prop is not None:
            self.prop.preview(force=True)
        elif self.mode in ("model", "property"):
            self.show_model()

    def view(self):
        """What the viewer shows for the Geometry step in this workspace."""
        if self.mode != "model":
            return
        if not self.feats:
            self.empty_view()
            self._shown_key = None
        else:
            self.show_model(then=self._after_build)

    def empty_view(self, extra=None):
        """The empty scene: the three principal planes seen from the iso direction,
        with the sketches of ``extra`` (a feature being set up) on their plane."""
        v = self.app.viewer
        v.scene3d(np.array([-0.05] * 3), np.array([0.05] * 3),
                  tr("No part yet: press Sketch and pick a plane"))
        v.view_preset("iso")
        planes = [("plane:" + name, plane_label(name),
                   plane_square(base_frame(name), np.zeros(3), 0.04), PLANE_COLOUR)
                  for name in BASE_PLANES]
        current = sketches_of(extra) if extra is not None else None
        v.overlay(planes, self._sketch_lines(None, current))

    def _after_build(self, mm):
        """Write the rebuild error under the feature tree."""
        if self.mode != "model":
            return
        self.feature_tree.show_error(self._rebuild_text())

    def _rebuild_text(self):
        """The line under the feature tree: the rebuild error, else the warnings of the
        build (a cut that cuts nothing), else nothing."""
        if self.error:
            return tr("Rebuild error: {e}").format(e=self.error)
        if self.warnings:
            return tr("Warning: {w}").format(w="; ".join(self.warnings))
        return ""

    # ---- mass properties

    def mass_properties(self):
        """Open the mass-properties window of the part, built at drawing fineness. A
        feature or sketch being edited is in no design until its OK: the window would be
        the part without it, so leaving it is asked first (as the part export asks). A
        project changed while the part is built is built again: the window opens on the
        part as it is then."""
        if self.mode == "sketch":
            return
        if not self.p["geometry"].get("features"):
            return
        if not self.app.document.leave_editing():
            return
        self._mass_build()

    def _mass_build(self):
        g = copy.deepcopy(self.p["geometry"])
        if not g.get("features"):
            return
        app = self.app
        asked = _part_key(g)
        app.root.configure(cursor="watch")
        self._busy_cursor = True

        def show(result):
            self._busy_cursor = False
            app.root.configure(cursor="")
            if not self.builder.alive:
                return
            if _part_key(self.p["geometry"]) != asked:
                # an undo, an Open or a Python line meanwhile: this part is no longer the
                # design's
                if self.mode != "sketch":
                    self._mass_build()
                return
            if isinstance(result, BaseException):
                messagebox.showerror(tr("Mass properties"),
                                     tr("The part could not be built:") + "\n\n" + str(result),
                                     parent=app.root)
                return
            try:
                MassDialog(app, result)
            except ValueError as e:
                messagebox.showerror(tr("Mass properties"),
                                     tr("The mass properties could not be worked out:")
                                     + "\n\n" + str(e), parent=app.root)

        self.builder.get(g, show, fine=True)

    # ---- the Drawing tab

    def open_drawing(self):
        """Show the drawing sheet in place of the view, with its palette and panel."""
        if self.mode == "sketch":
            return
        app = self.app
        if self.prop is not None:
            self.prop = None
            app.viewer.set_pick(None)
        self.mode = "drawing"
        # loaded on first use, not with the window (start-up time)
        from .sheetdesk import DrawingSheet
        # the sheet stores default drawing settings the project lacks: no change
        with app.document.completing():
            self.sheet = DrawingSheet(app.stage_body, self)
            app.show_in_stage(self.sheet)
            self.sheet.build_palette(app.outline_pane.take(self.sheet, tr("Drafting tools")))
            self.feature_tree.forget()
            if self.history is not None and self.history.winfo_manager():
                self.history.pack_forget()
            form = app.form
            app.toggle_inspector(True)
            form.clear()
            self.sheet.build_panel(form.inner)
            self.show_tab("drawing")
            self.sheet.update_sheet()

    def close_drawing(self):
        """Save the drawing's settings, drop the sheet and rebuild the Geometry step."""
        app = self.app
        if self.sheet is not None:
            self.sheet.save_spec()
            # a title or note typed and not left is a change of the project, as leaving
            # the field makes it
            app.form_taken()
            app.outline_pane.release(self.sheet)
            self.sheet.destroy()
            self.sheet = None
        app.show_in_stage(None)
        self.mode = "model"
        if self.history is not None and not self.history.winfo_manager():
            try:
                self.history.pack(side="bottom", fill="x", before=app.stage_body)
            except tk.TclError:
                pass
        self.panel.refresh()

    # ---- the feature tree: the workspace's named members of it, kept by the part

    @property
    def tree(self):
        """The Treeview of the feature tree, None while the navigator shows no tree."""
        return self.feature_tree.view

    @property
    def status(self):
        """The label under the tree that shows the rebuild error (None before the tree)."""
        return self.feature_tree.status

    @property
    def info(self):
        """The label under the tree that describes the selected row (None before the tree)."""
        return self.feature_tree.info

    def build_tree(self, parent):
        """The feature tree, in the navigator: the part, its origin and planes, then the
        features with their sketches; buttons under it to edit, delete and reorder."""
        if self.mode != "drawing":
            self.mode = "model"
        self.feature_tree.build(parent)
        self.app.root.bind(sequence(_commandtable.COMMAND["rebuild"].keys[0]), lambda e: self.rebuild())

    def _fill_tree(self, query=""):
        """Empty the tree and fill it again from the project, showing what matches query."""
        self.feature_tree.fill(query)

    def filter_tree(self, query):
        """The search field of the navigator: only the features whose names match."""
        self.feature_tree.filter(query)

    def _folder_state(self, opened):
        """Remember the open state of the Parameters, Origin and Bodies folders."""
        self.feature_tree.folder_state(opened)

    def _sketch_name(self, f, k):
        """The display name of sketch k of feature f."""
        return self.feature_tree.sketch_name(f, k)

    def _sel(self):
        """The id of the selected row, or None."""
        return self.feature_tree.selected_row()

    def tree_selected(self):
        """A row was selected: pick its plane, describe it, show its sketches."""
        self.feature_tree.selected()

    def tree_menu(self, e):
        """The right-click menu of the row under the pointer."""
        self.feature_tree.popup(e)

    def feature_menu(self, menu, i):
        """Add the commands of feature i to menu (the tree's and the history bar's)."""
        self.feature_tree.feature_menu(menu, i)

    def selected_feature(self):
        """The index of the feature of the selected row, or None."""
        return self.feature_tree.selected_feature()

    def select_feature(self, i):
        """Select the row of feature i (when it is shown) and redraw the history bar."""
        self.feature_tree.select_feature(i)

    def set_rollback(self, n):
        """Build only the first n features (None: all of them)."""
        self.feature_tree.set_rollback(n)

    def toggle_body(self, b):
        """Hide a shown body or show a hidden one (the view only; no undo step)."""
        if b in self.hidden_bodies:
            self.hidden_bodies.discard(b)
        else:
            self.hidden_bodies.add(b)
        self._shown_key = None
        self.feature_tree.refill()
        if self.mode == "model":
            self.show_model()

    # ---- editing flow

    def start(self, command):
        """Begin a new feature from the command bar."""
        if self.mode == "sketch":
            return
        kind, op, label = COMMANDS[command][:3]
        feats = self.feats
        if kind in _NEEDS_MATERIAL and not any(f.get("kind") not in REF_KINDS for f in feats):
            messagebox.showinfo(tr(label), tr("Start with a shape or a sketch feature that adds "
                                              "material."), parent=self.app.root)
            return
        if self.mode == "property" and not self.may_leave_form():
            self._tool_after = None
            return
        if self.mode == "drawing":
            self.close_drawing()
            ws = self.app.workspaces.design
            if ws is not None and ws is not self:
                ws.show_tab("features")
                ws.start(command)
            return
        if self.mode == "plane":
            self.cancel_plane(refresh=False)
        if kind in _NEEDS_PLANE and self.selected_plane is None:
            def chosen(plane):
                self.selected_plane = plane
                self.start(command)
            self.choose_plane(chosen)
            return
        self.panel.save()
        at = self.marker()
        f = new_feature(kind, op, feats[:at], self.selected_plane)
        f["name"] = new_feature(kind, op, feats, self.selected_plane)["name"]
        self.open_property(f, at, True)

    def _leave_for_form(self):
        """Whether a feature's form may open now: not over an open sketch (whose edits
        would be left behind in the stage), nor over an edited form the user keeps
        (``may_leave_form``); a plane choice under way is given up, as a new command
        gives it up."""
        if self.mode == "sketch":
            return False
        if self.mode == "property" and not self.may_leave_form():
            return False
        if self.mode == "plane":
            self.cancel_plane(refresh=False)
        return True

    def may_leave_form(self):
        """Whether the feature form open in the property panel may go: a feature is in
        the design only after OK, so a new one with something drawn in its sketches, or
        an edit whose form differs from the form as it opened, is asked about (True
        otherwise, and without an open form)."""
        prop = self.prop
        if prop is None:
            return True
        f = prop.f
        if prop.new:
            try:
                drawn = any((sk or {}).get("entities") for sk in sketches_of(f))
            except (KeyError, TypeError, AttributeError):
                drawn = False
            if not drawn:
                return True
        elif not prop.edited():
            return True
        name = str(prop.v["name"].get() if "name" in prop.v else f.get("name") or "")
        return bool(messagebox.askyesno(
            tr("Leave the feature"),
            tr("'{name}' is not in the design until you press OK. Leave it without your "
               "changes?").replace("{name}", name),
            parent=self.app.root))

    def edit_feature(self, i):
        """Open feature i for editing (not while a sketch is open)."""
        if not self._leave_for_form():
            return
        f = self.feats[i]
        if f.get("kind") not in KIND_LABEL:
            self.panel.edit_shape_at(i)
            return
        self.panel.save()
        self.open_property(copy.deepcopy(f), i, False)

    def edit_feature_sketch(self, i, k):
        """Open feature i for editing and go straight into its sketch k (not while a
        sketch is open)."""
        f = self.feats[i]
        if f.get("kind") not in KIND_LABEL or not self._leave_for_form():
            return
        self.panel.save()
        self.open_property(copy.deepcopy(f), i, False)
        self.prop.edit_sketch(self.prop.sketch_keys()[k])

    def open_property(self, f, index, new):
        """Show the property panel of the detached record f."""
        self.mode = "property"
        # The view is the panel's from here: a part asked for before it opened, still
        # building, updates the error fields only (a pick list draws its own part).
        self._asked += 1
        prop = PropertyPanel(self, f, index, new)
        self.prop = prop
        self.show_property()
        keys = prop.sketch_keys() if new else None
        if keys:
            key = keys[0]
            sk = prop.get_sketch(key)
            if not sk.get("entities") and self.selected_plane:
                def later():
                    if self.prop is prop:
                        prop.edit_sketch(key)
                self.app.root.after(10, later)

    def show_property(self):
        """Build the open property panel into the inspector."""
        form = self.app.form
        self.app.toggle_inspector(True)
        form.clear()
        self.prop.build(form.inner)

    def finish_property(self, f):
        """OK (f is the feature) or Cancel (None) in the property panel. The mesh's
        element size follows the part (:func:`follow_mesh_size`)."""
        prop, self.prop = self.prop, None
        self.app.viewer.set_pick(None)
        self.mode = "model"
        if f is not None:
            feats = self.feats
            g = self.p["geometry"]
            before = auto_mesh_size(g)
            if prop.new:
                at = min(prop.index, len(feats))
                feats.insert(at, f)
                if g.get("rollback") is not None:
                    g["rollback"] = at + 1
            else:
                old = feats[prop.index].get("name", "")
                feats[prop.index] = f
                if old != f.get("name", ""):
                    _rename_uses(feats, old, f.get("name", ""))
            follow_mesh_size(self.p, before)
            self.app.changed()
        self._shown_key = None
        self.panel.refresh()

    def marker(self):
        """The number of features built: where a new feature goes."""
        stop = self.p["geometry"].get("rollback")
        n = len(self.feats)
        return n if stop is None else max(0, min(int(stop), n))

    # ---- sketch editing

    def new_sketch(self):
        """Start an extruded boss sketched on the picked plane (or one chosen in the view)."""
        if self.mode in ("sketch", "plane"):
            return
        self.start("extrude")

    def sketch_tool(self, key):
        """Make key the editor's tool; with no sketch open, start one that takes it."""
        if self.mode != "sketch":
            self._tool_after = key
            self.start("extrude")
            return
        self.editor.set_tool(key)
        if self.bar is not None:
            self.bar.press(key)

    def sketch_command(self, key):
        """The editor's commands "construction" and "relations"."""
        ed = self.editor
        if ed is None:
            return
        if key == "construction":
            ed.toggle_construction()
        elif key == "relations":
            ed.show_relations = not ed.show_relations
            ed.redraw()

    def edit_sketch(self, sk, title, upto, done):
        """Edit sketch sk in the graphics area; done gets the kept sketch or None."""
        app = self.app
        self.mode = "sketch"
        app.viewer.set_pick(None)
        app.hint("")
        def leave(result):
            ed, self.editor = self.editor, None
            app.show_in_stage(None)
            if ed is not None:
                ed.destroy()
            if self.bar is not None:
                self.bar.enable_tabs(None)
            self.mode = "property"
            self.show_tab("features")
            app.document.sync_undo()
            done(result)

        # the editor is no load of the design module's own, which loads without it (the
        # window has loaded it at start-up)
        from . import planesketch
        ed = planesketch.SketchEditor(app.stage_body, app, sk, title=title, on_finish=leave,
                          on_change=self._sketch_changed)
        self.editor = ed
        app.document.sync_undo()
        tool, self._tool_after = self._tool_after, None
        if tool:
            ed.set_tool(tool)
        app.show_in_stage(ed)
        if self.bar is not None:
            self.bar.enable_tabs(["sketch"])
        self.show_tab("sketch")
        app.toggle_inspector(True)
        app.form.clear()
        ed.build_panel(app.form.inner)
        g = copy.deepcopy(self.p["geometry"])
        g["features"] = copy.deepcopy(self.feats if upto is None else self.feats[:upto])
        if not _adds_material(g["features"]):
            return
        frame_sk = copy.deepcopy(sk)
        if frame_sk.get("plane", "XY") not in BASE_PLANES:
            try:
                frame_sk["frame"] = plane_frame(self.feats, frame_sk["plane"], upto)
            except ValueError:
                frame_sk = {"plane": "XY"}

        def references(mm):
            if self.editor is not ed or mm is None or isinstance(mm, BaseException):
                return
            o, u, v, _n = S.frame(frame_sk)
            X = np.asarray(mm.nodes, dtype=float)
            refs = []
            for polys in mm.curves.values():
                for poly in polys:
                    if mm.edge_kind(poly) == "seam":
                        continue
                    p = X[np.asarray(poly, dtype=np.int64)]
                    uv = np.column_stack(((p - o) @ u, (p - o) @ v))
                    refs.append((uv, p))
            ed.refs = refs
            ed.redraw()

        self.builder.get(g, references)

    def exit_sketch(self):
        """Leave the open sketch, keeping it."""
        if self.editor is not None:
            self.editor.finish()

    def _sketch_changed(self):
        """Keep the command bar, the inspector and the toolbar's Undo and Redo in
        step with the editor."""
        ed = self.editor
        if ed is None:
            return
        self.app.document.sync_undo()
        if self.bar is not None:
            self.bar.press(ed.tool_name)
        try:
            form = self.app.form
            form.clear()
            ed.build_panel(form.inner)
        except tk.TclError:
            pass

    # ---- plane choice: the mode changes here, the widgets and picks in the part

    def choose_plane(self, then, upto=None):
        """Ask for the plane of a new sketch: a principal or reference plane, or a flat
        face of the part (which becomes a reference plane); then gets its name."""
        if upto is None:
            upto = len(self.feats)
        self.panel.save()
        self.mode = "plane"
        self.selected_plane = None
        self.plane_choice.offer(then, upto)

    def _plane_hover(self, name):
        """Light the hovered plane's button and name it in the status line."""
        self.plane_choice.hover(name)

    def _plane_chosen(self, name):
        """A plane or flat face was picked: end the choice and hand the plane on."""
        if self.mode != "plane":
            return
        choice = self.plane_choice
        choice.end()
        self.mode = "model"
        choice.then(choice.plane_of(name))

    def cancel_plane(self, refresh=True):
        """Leave the plane choice without a plane."""
        if self.mode != "plane":
            return
        self.plane_choice.end()
        self.mode = "model"
        self._tool_after = None
        if refresh:
            self._shown_key = None
            self.panel.refresh()

    def pick_face_plane(self, upto, then):
        """Let the user click a flat face of the part before upto; a reference plane on it
        is inserted at upto and then gets its name."""
        self.plane_choice.pick_face(upto, then)

    def add_face_plane(self, c, n, at, size):
        """Insert at index at a reference plane lying on the face through c with outward
        normal n; returns its name."""
        return self.plane_choice.add_face_plane(c, n, at, size)

    # ---- overlays

    def _sketch_lines(self, upto=None, current=None, at=None):
        """Line entries: the features' sketches (light, optional), then the current ones."""
        feats = self.feats
        if upto is None:
            upto = len(feats)
        light = []
        for i, f in enumerate(feats[:upto]):
            for sk in sketches_of(f):
                light += sketch_polylines(feats, sk, i)
        out = [(light, SKETCH_LIGHT, 1.0, True)] if light else []
        if current is not None:
            r = at if at is not None else upto
            strong = []
            for sk in current:
                strong += sketch_polylines(feats, sk, r)
            if strong:
                out.append((strong, SKETCH_COLOUR, 2.2, False))
        return out

    def show_sketches(self, upto=None, current=None, at=None):
        """Draw the sketches over the part: the features' sketches light (shown with
        "Show sketches"), the current ones strong with the outlines of their planes."""
        viewer = self.app.viewer
        if not viewer.is_3d():
            return
        feats = self.feats
        planes = []
        if current:
            solid = getattr(viewer, "_solid", None)
            if solid is not None:
                X = np.asarray(solid["mm"].nodes, dtype=float)
                lo, hi = X.min(axis=0), X.max(axis=0)
            else:
                lo, hi = np.full(3, -0.05), np.full(3, 0.05)
            r = at if at is not None else (upto if upto is not None else len(feats))
            centre = (lo + hi) / 2
            half = 0.6 * float((hi - lo).max())
            for p, sk in enumerate(current):
                plane = sk.get("plane", "XY")
                fr = sk.get("frame") or _frame_of(feats, plane, r)
                if not fr:
                    continue
                fr = dict(fr)
                off = float(sk.get("offset") or 0.0)
                fr["origin"] = (np.asarray(fr["origin"], dtype=float)
                                + off * np.asarray(fr["n"], dtype=float)).tolist()
                planes.append((f"current:{p}", plane_label(plane),
                               plane_square(fr, centre, half), PLANE_COLOUR))
        viewer.overlay(planes=planes, lines=self._sketch_lines(upto, current, at))


def _asksaveasfilename(**options):
    from tkinter import filedialog
    return filedialog.asksaveasfilename(**options)


def _makes_body(f):
    """True when feature ``f`` makes material of its own."""
    return ((f.get("op") or "add") in ("add", "new")
            and f.get("kind") not in REF_KINDS + COPY_KINDS + MODIFY_KINDS + ("hole",)
            and not f.get("suppressed"))




# ---- mass properties -------------------------------------------------------------------

def _clean(values, scale=0.0):
    """``values`` with the entries below 1e-7 of the largest magnitude (or of
    ``scale``, when larger) set to 0.0; all-zero values stay as they are."""
    a = np.array(values, dtype=float)
    top = max(float(np.abs(a).max()) if a.size else 0.0, float(scale))
    if top > 0:
        a[np.abs(a) < 1e-7 * top] = 0.0
    return a


def _part_key(geometry, material=None):
    """What the mass properties of a part depend on, comparable by equality."""
    return json.dumps([geometry, material], sort_keys=True, default=repr)


def _density(material):
    try:
        d = float(material.get("density"))
    except (TypeError, ValueError):
        return None
    return d if d and np.isfinite(d) else None


class MassDialog(tk.Toplevel):
    """The mass properties of the part, laid out once when the window is made.

    ``result`` holds the record (worked out with density 1.0 when the project's
    material has none). Raises a value error, before any window is made, when
    the faceted surface encloses no volume.

    The window shows one part, the project's as the window is made (``mm`` is built
    from it), with the project's material. It closes once the window's study holds
    another part or material (an undo, a Python line, another feature) or another
    study is loaded (New, Open): it never shows an old part as the current one."""

    def __init__(self, app, mm):
        # loaded on first use, not with the window (start-up time)
        from ..drawing import mass_properties
        project = app.document.project
        material = project.get("material") or {}
        density = _density(material)
        r = mass_properties(mm, density or 1.0)
        super().__init__(app.root)
        self._app = app
        self._key = _part_key(project.get("geometry"), material)
        self._session = getattr(app, "session", None)
        if self._session is not None:
            self._session.listen(self._study_changed)
        widgets.hand_back_focus(self)
        self.title(tr("Mass properties"))
        self.configure(background=PAL["panel"])
        self.transient(app.root)
        u = units()
        unit = u.unit("length")
        f = float(u.from_si(1.0, "length"))
        body = ttk.Frame(self, style="Panel.TFrame", padding=14)
        body.pack(fill="both", expand=True)
        nodes = np.asarray(getattr(mm, "nodes", np.zeros((0, 3))), dtype=float).reshape(-1, 3)
        size = float((nodes.max(axis=0) - nodes.min(axis=0)).max()) if len(nodes) else 0.0
        centre = _clean(r["centre"], size)
        rows = [(tr("Volume"), "%.6g %s³" % (r["volume"] * f ** 3, unit)),
                (tr("Surface area"), "%.6g %s²" % (r["area"] * f ** 2, unit))]
        if density:
            rows += [(tr("Density"), u.fmt(density, "density")),
                     (tr("Mass"), "%.6g kg" % r["mass"])]
        rows.append((tr("Centre of mass"),
                     ", ".join("%.6g" % (c * f + 0.0) for c in centre) + " " + unit))
        if density:
            T = _clean(r["inertia"]) + 0.0
            text = "\n".join("  ".join("%+.5g" % T[i, j] for j in range(3)) for i in range(3))
            rows += [(tr("Principal moments of inertia"),
                      ", ".join("%.5g" % v for v in r["principal"]) + " kg m²"),
                     (tr("Inertia about the centre of mass"), text + "  kg m²")]
        for i, (label, value) in enumerate(rows):
            ttk.Label(body, text=label, style="Panel.TLabel").grid(
                row=i, column=0, sticky="nw", padx=(0, 12), pady=2)
            ttk.Label(body, text=value, style="Sub.TLabel", justify="left").grid(
                row=i, column=1, sticky="w", pady=2)
        name = material.get("name") or tr("none set")
        if r.get("exact"):
            note = tr("Exact, from the part's solid model. Material: {m}.").format(m=name)
        else:
            note = tr("Worked out from the faceted surface of the part: exact for flat faces, "
                      "within about 0.1 % where faces are curved. Material: {m}.").format(m=name)
        if not density:
            note += " " + tr("Set a material in the Material step for the mass.")
        WrapLabel(body, text=note, style="Muted.TLabel", wraplength=px(420),
                  justify="left").grid(row=len(rows), column=0, columnspan=2, sticky="w",
                                       pady=(10, 0))
        close = ttk.Button(body, text=tr("Close"), command=self.destroy)
        close.grid(row=len(rows) + 1, column=1, sticky="e", pady=(10, 0))
        self.result = r
        self.bind("<Escape>", lambda e: self.destroy())
        # Return presses Close, the window's one button
        return_presses(self, self.destroy)
        # Escape pressed next is the window's, not the main window's behind it
        close.focus_set()
        self.update_idletasks()
        root = app.root
        x = root.winfo_rootx() + max(0, (root.winfo_width() - self.winfo_reqwidth()) // 2)
        y = root.winfo_rooty() + max(0, (root.winfo_height() - self.winfo_reqheight()) // 3)
        self.geometry("+%d+%d" % (x, y))

    def _study_changed(self, change):
        project = self._app.document.project
        if change == "load" or self._key != _part_key(project.get("geometry"),
                                                      project.get("material") or {}):
            self.destroy()

    def destroy(self):
        session, self._session = getattr(self, "_session", None), None
        if session is not None:
            session.unlisten(self._study_changed)
        super().destroy()
