"""The property panel of the Design workspace: the form with which one feature is set up.

:class:`PropertyPanel` lays out the fields of one of twenty feature kinds in the inspector
(lengths in the display unit, each length or number field also taking an equation of the
design parameters), lets the user pick edges and faces on the part built so far, reads the
form back into its working copy of the feature with one sentence for every refused value,
previews the part 700 ms after the last change and hands the feature to the workspace on
OK (none on Cancel). The panel never writes the feature list itself.

The module functions :func:`_box_of`, :func:`curve_box`, :func:`face_box`, :func:`picks_of`
and :func:`inside` make and test the boxes by which a picked edge or face is found again.
A stored pick is a ``PickRecord`` {"name", "at", "box"} (stable kernel name, a point on the
entity, its grown box) or, for a part built without the kernel, a bare box of six floats
(xmin, ymin, zmin, xmax, ymax, zmax), metres.

Everything here runs on the Tk main thread; builds run in the workspace's builder, whose
results come back on that thread. Every deferred step checks that the panel is still the
workspace's ``prop`` before it touches the form, the view or the workspace.
"""

import copy
import math
import tkinter as tk
from tkinter import ttk

import numpy as np

from .. import geostore, sketch
from ..cad import params as _params
from . import _designtables as tables
from ._designtree import (_STATUS, _frame_of, feature_icon, name_refusal, plane_label,  # noqa: F401
                          planes_before, sketch_status, sources)
from ._exprtexts import reason
from .i18n import N_, tr
from .widgets import (CommaRefused, Form, Tooltip, WrapLabel, equation_text, heading_row,
                      num_text, number_problem, plain_number, px, set_si, typed_number,
                      units, value_si)

__all__ = [
    "PropertyPanel", "_box_of", "curve_box", "face_box", "picks_of", "inside",
    "TURN_AXES", "_STATUS",
    "PICK_KINDS", "PREVIEW_DELAY",
]


# ---- choice tables: (stored value, label) ----------------------------------------------------

TURN_AXES = (("u", N_("Its horizontal axis (u)")), ("v", N_("Its vertical axis (v)")))


#: kinds whose automatic preview is held back while edges or faces are picked
PICK_KINDS = ("fillet", "chamfer", "shell", "draft", "thread")
#: ms from the last change of a field to its preview
PREVIEW_DELAY = 700

_LENGTH_TIP = N_("A number, or an equation of parameters such as height / 2")


# ---- pick boxes ------------------------------------------------------------------------------

def _box_of(P, size, rel):
    """Box of the points ``P`` (n x 3), grown on every side by ``rel`` times the length of
    its diagonal plus 0.0001 times the part's ``size``: six floats, lower corner first."""
    P = np.asarray(P, dtype=float).reshape(-1, 3)
    lo, hi = P.min(axis=0), P.max(axis=0)
    pad = rel * float(np.linalg.norm(hi - lo)) + 0.0001 * float(size)
    return [float(x) for x in lo - pad] + [float(x) for x in hi + pad]


def _curve_points(mm, tag):
    nodes = np.asarray(mm.nodes, dtype=float)
    polys = [np.asarray(p, dtype=np.int64).reshape(-1) for p in mm.curves[tag]]
    return nodes[np.concatenate(polys)]


def _face_points(mm, tag):
    nodes = np.asarray(mm.nodes, dtype=float)
    return nodes[np.unique(np.asarray(mm.faces[tag], dtype=np.int64).reshape(-1))]


def curve_box(mm, tag):
    """The box that picks out the model edge ``tag`` of the display mesh ``mm``."""
    return _box_of(_curve_points(mm, tag), mm.size, 0.05)


def face_box(mm, tag):
    """The box that picks out the face ``tag`` of the display mesh ``mm``."""
    return _box_of(_face_points(mm, tag), mm.size, 0.02)


def picks_of(mm, what, tags):
    """The stored form of the picked entities ``tags`` of ``mm``, in their order: the kernel
    part's ``PickRecord`` when the mesh carries a part that holds the tag, else a bare box.
    ``what`` is "edges" (curve tags); any other value means faces."""
    part = getattr(mm, "part", None)
    out = []
    for tag in tags:
        table = None if part is None else (part.edges if what == "edges" else part.faces)
        if table is not None and tag in table:
            out.append(part.pick(what, tag))
        elif what == "edges":
            out.append(curve_box(mm, tag))
        else:
            out.append(face_box(mm, tag))
    return out


def inside(box, P):
    """Whether all the points ``P`` (n x 3) lie in the closed ``box``."""
    b = [float(x) for x in box]
    P = np.asarray(P, dtype=float).reshape(-1, 3)
    if not bool(np.all(P.min(axis=0) >= np.asarray(b[:3]))):
        return False
    return bool(np.all(P.max(axis=0) <= np.asarray(b[3:])))


def _tag_of(name):
    """The entity tag in a pick name such as "curve:12" or "face:3"."""
    return int(str(name).split(":")[1])


def _float(x, default=0.0):
    try:
        return float(x)
    except (TypeError, ValueError):
        return float(default)


def _finite_number(v):
    return isinstance(v, float) and math.isfinite(v)


class PropertyPanel:
    """The settings of one feature beside the graphics area, with OK and Cancel.

    Made by ``Workspace.open_property`` with the workspace ``ws``, the working feature
    record ``f`` (a deep copy for an edited feature), its place ``index`` in the feature
    list and ``new``. :meth:`build` lays the form out in the inspector; :meth:`read` copies
    it back into ``f`` (its params ``q``), refusing bad values with a ``ValueError`` of one
    sentence; :meth:`preview` shows the part with the feature; :meth:`ok` and
    :meth:`cancel` end the panel through ``Workspace.finish_property``.

    Fields keep their Tk variables in ``v`` under the field key, which is the params key
    they fill and, for lengths and numbers, the key of their equation in ``f["expr"]``.
    """

    def __init__(self, ws, f, index, new):
        self.ws = ws
        self.app = ws.app
        self.f = f
        self.q = f.setdefault("params", {})
        self.index = index
        self.new = new
        self.v = {}
        # (params key, variable) of each component of the rows of components (a move's
        # shift, an axis), which ``v`` does not hold
        self._components = []
        self.widgets = {}
        self._preview_job = None
        self.mesh_before = None
        self.picked = []
        # the picks found when the part to pick from was first ready (None until then)
        self.picks_opened = None
        self._preview_seq = 0
        self.sketch_key = None   # key of the sketch open in the editor, None when none is
        self.opened_as = None    # the form's values and the sketches as the panel opened
        # the form was edited before this panel was made again for it (``Workspace.resume``)
        self.edited_before = False
        # the equations as the panel opened: one read back with the same text keeps its unit
        # (the form is read on every preview, so the working record's own may be a text
        # typed since, in the display unit)
        self.opened_expr = copy.deepcopy(f.get("expr") or {})
        # whether the user has acted on the form (a change, a sketch edit, Preview, OK):
        # until then a refusal of the form is not shown (a new feature starts incomplete)
        self.acted = not new
        # Made by ``build``: the message label and the form, then what the kind's
        # fields keep (the others stay None).
        self.msg = None
        self.form = None
        self.hole_note = None
        self.pick_label = None
        self.pick_what = None
        self.tool_vars = None
        self.pts = None
        self.shift = None
        self.centre = None
        self.axis = None
        self.dirs = None
        self.p3 = None

    # ---- sketches ----------------------------------------------------------------------------

    def sketch_keys(self):
        """The keys of the sketches the feature is drawn from, the main sketch first."""
        kind = self.f.get("kind")
        if kind == "sweep":
            return ["sketch", "path"]
        if kind == "loft":
            return ["sections.%d" % i for i in range(len(self.q.get("sections") or []))]
        if kind in ("extrude", "revolve", "rib", "hole"):
            return ["sketch"]
        return []

    def get_sketch(self, key):
        """The sketch record under ``key`` (the record itself, not a copy)."""
        if key.startswith("sections."):
            return self.q["sections"][int(key.split(".", 1)[1])]
        return self.q[key]

    def set_sketch(self, key, sk):
        """Put ``sk`` where ``key`` addresses a sketch."""
        if key.startswith("sections."):
            self.q["sections"][int(key.split(".", 1)[1])] = sk
        else:
            self.q[key] = sk

    def sketch_title(self, key):
        """The title of a sketch for the sketch editor and for messages."""
        name = self.f.get("name") or ""
        if key == "path":
            text = tr("Path of '{name}'")
        elif key.startswith("sections."):
            n = int(key.split(".", 1)[1]) + 1
            text = tr("Section {n} of '{name}'").replace("{n}", str(n))
        elif self.f.get("kind") == "sweep":
            text = tr("Profile of '{name}'")
        else:
            text = tr("Sketch of '{name}'")
        return text.replace("{name}", name)

    # ---- the form ----------------------------------------------------------------------------

    def _icon(self, name):
        icons = getattr(self.app, "icons", None)
        if icons is None:
            return None
        try:
            return icons.get(name)
        except tk.TclError:
            return None

    def build(self, parent):
        """Lay out the whole form in ``parent``: heading with OK and Cancel, message label,
        name, the kind's fields, Preview / Cancel / OK; a preview follows 10 ms later."""
        kind = self.f["kind"]
        head = heading_row(parent)
        image = self._icon(feature_icon(self.f))
        kw = {"image": image, "compound": "left"} if image is not None else {}
        ttk.Label(head, text=" " + tr(tables.KIND_LABEL[kind]), style="Heading.TLabel",
                  **kw).pack(side="left")
        for icon, command, tip, pad in (("cancel", self.cancel, N_("Cancel (Esc)"), 0),
                                        ("ok", self.ok, N_("OK: keep the feature"), (0, 2))):
            image = self._icon(icon)
            kw = {"image": image} if image is not None else {"text": "\u2713" if icon == "ok"
                                                              else "\u2715"}
            b = ttk.Button(head, style="Tool.TButton", command=command, takefocus=False, **kw)
            b.pack(side="right", padx=pad)
            Tooltip(b, tr(tip))
        self.msg = WrapLabel(parent, text="", style="Bad.TLabel", wraplength=px(330),
                             justify="left")
        self.msg.pack(anchor="w", pady=(4, 0))
        self.form = form = Form(parent, label_width=20).pack(pady=(4, 0))
        self.v["name"] = tk.StringVar(self.app.root, value=self.f.get("name") or "")
        form.entry(tr("Name"), self.v["name"], width=24)
        getattr(self, "_fields_" + kind)(parent, form)
        ttk.Separator(parent, orient="horizontal").pack(fill="x", pady=(px(12), px(8)))
        bar = ttk.Frame(parent, style="Panel.TFrame")
        bar.pack(fill="x")
        ttk.Button(bar, text=tr("Preview"), command=lambda: self.preview(force=True)).pack(
            side="left")
        ttk.Button(bar, text=tr("OK"), style="Primary.TButton", command=self.ok).pack(
            side="right")
        ttk.Button(bar, text=tr("Cancel"), command=self.cancel).pack(side="right",
                                                                    padx=(0, px(6)))
        if self.opened_as is None:
            self.opened_as = (self._values(), self._sketch_copies())
        self.preview_later(10, acted=False)

    def _values(self):
        """The texts and flags of the form's fields, by key (a component's by its row's
        place and params key)."""
        out = {}
        rows = list(self.v.items()) + [("%d:%s" % (i, key), var)
                                       for i, (key, var) in enumerate(self._components)]
        for key, var in rows:
            try:
                out[key] = var.get()
            except tk.TclError:
                out[key] = None
        return out

    def _sketch_copies(self):
        try:
            return copy.deepcopy(geostore.sketches_of(self.f))
        except (KeyError, TypeError, AttributeError):
            return None

    def edited(self):
        """Whether a field, a sketch or the picked edges or faces of the feature differ
        from when the panel opened (an edit made before the panel was made again for the
        same edit counts)."""
        if self.edited_before:
            return True
        if self.picks_opened is not None and set(self.picked) != set(self.picks_opened):
            return True
        if self.opened_as is None:
            return False
        values, sketches = self.opened_as
        return self._values() != values or self._sketch_copies() != sketches

    def _note(self, parent, text):
        WrapLabel(parent, text=tr(text), style="Muted.TLabel", wraplength=px(330),
                  justify="left").pack(anchor="w", pady=(6, 0))

    def _vector(self, form, label, vars_, unit=""):
        """A row of three (or two) entries, narrow enough for the inspector's width; they
        grow with the panel."""
        entries = form.vector(label, vars_, unit)
        for e in entries:
            e.configure(width=4)
        return entries

    def _string(self, value=""):
        return tk.StringVar(self.app.root, value=value)

    # ---- field widgets -----------------------------------------------------------------------

    def _changed(self, command=None):
        if command is not None:
            command()
        self.preview_later()

    def _choice(self, form, key, label, choices, value, command=None):
        """A read-only choice over (stored value, label) pairs; shows the label of ``value``
        (the first when it is none of them)."""
        pairs = [(s, tr(lab)) for s, lab in choices]
        shown = pairs[0][1]
        for s, lab in pairs:
            if s == value:
                shown = lab
        var = self._string(shown)
        self.v[key] = var
        self.widgets[key + "_choices"] = pairs
        return form.combo(label, var, [lab for _, lab in pairs],
                          command=lambda: self._changed(command))

    def _chosen(self, key):
        """The stored value behind the label the choice ``key`` shows."""
        pairs = self.widgets[key + "_choices"]
        text = self.v[key].get()
        for s, lab in pairs:
            if lab == text:
                return s
        return pairs[0][0]

    def _check(self, form, key, label, value, tip="", command=None):
        """A check box row."""
        var = tk.BooleanVar(self.app.root, value=bool(value))
        self.v[key] = var
        return form.check(label, var, tip=tip, command=lambda: self._changed(command))

    def _entry_field(self, form, key, label, value, unit, tip):
        var = self._string(num_text(_float(value or 0.0)))
        self.v[key] = var
        # Not a plain number field: an equation of the parameters is a value here, and
        # the panel's own line says what is wrong with one that does not work out.
        e = form.entry(label, var, unit=unit, tip=tip, number=False)
        text = self._expr_text(key)
        if text is not None:
            var.set(text)
        var.trace_add("write", lambda *a: self.preview_later())
        return e

    def _length(self, form, key, label, value, tip=""):
        """A length row: metres in the feature, the display unit on screen, or an equation."""
        return self._entry_field(form, key, label, value, "length", tip or tr(_LENGTH_TIP))

    def _number(self, form, key, label, value, unit="", tip=""):
        """A plain number row (degrees, counts); ``unit`` is only a label beside it."""
        return self._entry_field(form, key, label, value, unit, tip)

    def _expr_text(self, key):
        """The text of the equation stored for ``key``, or None."""
        e = (self.f.get("expr") or {}).get(key)
        text = e.get("text") if isinstance(e, dict) else e
        return text if isinstance(text, str) and text else None

    def _kept(self, key):
        """The texts of the equation of ``key`` as the panel opened and as the form was
        last read: taken as they are stored, typed maybe in another language."""
        opened = self.opened_expr if isinstance(self.opened_expr, dict) else {}
        return [_params._text_of(e).strip()
                for e in (opened.get(key), (self.f.get("expr") or {}).get(key)) if e is not None]

    def _expression(self, key, text, kind):
        """The value of the equation ``text`` for a field of ``kind`` ("length": metres),
        stored as the field's ``ExpressionRecord``. The field's equation as the panel
        opened, or as the form was last read, left as it was or typed back after a change,
        keeps the unit it was typed in (the form is read on every preview, and again after
        another field's change); one typed anew takes the display unit. A fault of the
        equation or of the design's parameters is a ValueError: the text, a colon and the
        reason."""
        unit = units().unit("length")
        opened = self.opened_expr if isinstance(self.opened_expr, dict) else {}
        text = equation_text(text, tr("Equation"), kept=self._kept(key))
        for stored in (opened.get(key), (self.f.get("expr") or {}).get(key)):
            if stored is not None and _params._text_of(stored).strip() == text:
                unit = _params._unit_word(stored)
                break
        scale = _params.LENGTH_UNITS.get(unit, 0.001)
        try:
            values = _params.parameter_values(self.ws.p.get("geometry") or {})
            value = _params._as_field(_params.evaluate(text, values, unit=scale), kind, scale)
        except _params.ParameterError as e:
            raise ValueError(f"{text}: {reason(e)}") from None
        self.f.setdefault("expr", {})[key] = {
            "text": text, "unit": unit if unit in _params.LENGTH_UNITS else "mm"}
        return float(value)

    def _plain(self, key):
        """Drop the equation of ``key``; drop "expr" when it is left empty."""
        expr = self.f.get("expr")
        if expr and key in expr:
            del expr[key]
            if not expr:
                del self.f["expr"]

    def _len(self, key, positive=True, zero_ok=False):
        """The length in metres that the field ``key`` holds (a number or an equation).
        A number whose comma or point may separate the thousands ("2.500" in German) is
        refused as the number fields refuse it, not read as an equation, unless it is the
        field's equation as it is stored."""
        value = value_si(self.v[key])
        if isinstance(value, float):
            self._plain(key)
        elif value:
            if typed_number(value)[1] in ("comma", "point") and \
                    value.strip() not in self._kept(key):
                raise ValueError(number_problem(value, value))
            value = self._expression(key, value, "length")
        ok = _finite_number(value) and (not positive or value > 0 or (zero_ok and value == 0))
        if not ok:
            raise ValueError(tr("Enter a size greater than zero"))
        return value

    def _num(self, key, finite=True):
        """The plain number that the field ``key`` holds (a number or an equation); an
        infinite one is refused unless ``finite`` is false (a count, which its own
        check refuses with its own sentence). A number whose comma or point may separate
        the thousands is refused as the number fields refuse it, unless it is the field's
        equation as it is stored."""
        text = str(self.v[key].get()).strip()
        kind = "angle" if _params.field_kind(key) == "angle" else "number"
        try:
            value = plain_number(text, text)
        except CommaRefused:
            if text not in self._kept(key):
                raise
            value = self._expression(key, text, kind)
        except ValueError:
            if not text:
                raise ValueError(tr("Enter a number")) from None
            value = self._expression(key, text, kind)
        else:
            self._plain(key)
        if finite and not math.isfinite(value):
            raise ValueError(tr("Enter a number"))
        return value

    # ---- operation and body ------------------------------------------------------------------

    def _bodies(self):
        return geostore.body_names(self.ws.feats[:self.index])

    def _ops(self, form, allowed=("add", "cut", "intersect", "new")):
        """Operation, body (with two bodies or more before the feature) and new body's name."""
        self._choice(form, "op", tr("Operation"), [p for p in tables.OPS if p[0] in allowed],
                     self.f.get("op", "add"), command=self._body_enable)
        bodies = self._bodies()
        if len(bodies) >= 2:
            self._choice(form, "body", tr("Body"),
                         [("", N_("The last one used"))] + [(b, b) for b in bodies],
                         self.q.get("body", ""))
        self.v["body_name"] = self._string(self.q.get("body_name") or "")
        self.widgets["body_name"] = form.entry(tr("New body's name"), self.v["body_name"],
                                               width=18, tip=tr("Empty: Body 1, Body 2 ..."))
        self.app.root.after_idle(self._body_enable)

    def _body_enable(self):
        """Grey out the new body's name unless the operation is "new"."""
        try:
            state = "normal" if self._chosen("op") == "new" else "disabled"
            self.widgets["body_name"].configure(state=state)
        except (KeyError, tk.TclError):
            pass

    def _body_choice(self, form, key, label, value, last=False):
        """A choice of the bodies made before the feature (for the body operations)."""
        bodies = self._bodies() or [value or "Body 1"]
        default = value if value in bodies else (bodies[-1] if last else bodies[0])
        return self._choice(form, key, label, [(b, b) for b in bodies], default)

    # ---- planes and sketch rows --------------------------------------------------------------

    def _planes(self):
        return list(planes_before(self.ws.feats, self.index))

    def _plane_choice(self, form, key, label, value):
        """A row choosing one of the planes defined before the feature."""
        planes = self._planes()
        self.widgets[key + "_planes"] = planes
        shown = plane_label(value if value in planes else "XY")
        self.v[key] = self._string(shown)
        return form.combo(label, self.v[key], [plane_label(n) for n in planes],
                          command=self.preview_later)

    def _plane_chosen(self, key):
        """The name of the plane the plane row ``key`` shows ("XY" when none matches)."""
        text = self.v[key].get()
        for n in self.widgets[key + "_planes"]:
            if plane_label(n) == text:
                return n
        return "XY"

    def _sketch_row(self, parent, key, label, points=False):
        """A sketch the feature is drawn from: its plane, its state and an edit button."""
        sk = self.get_sketch(key)
        box = ttk.LabelFrame(parent, text=label, padding=(10, 6))
        box.pack(fill="x", pady=(8, 0))
        form = Form(box, label_width=18).pack()
        planes = self._planes()
        self.widgets[key + ".planes"] = planes
        pv = self._string(plane_label(sk.get("plane") or "XY"))
        self.v[key + ".plane"] = pv
        form.combo(tr("Plane"), pv, [plane_label(n) for n in planes],
                   command=self.preview_later)
        ov = self._string(num_text(_float(sk.get("offset") or 0.0)))
        self.v[key + ".offset"] = ov
        form.entry(tr("Offset from the plane"), ov, unit="length")
        ov.trace_add("write", lambda *a: self.preview_later())
        state = sketch_status(sk)
        try:
            ents = sketch.from_legacy(copy.deepcopy(sk)).get("entities") or []
        except Exception:  # a sketch that cannot be converted counts as it stands
            ents = sk.get("entities") or []
        n = sum(1 for e in ents if points or e.get("type") != "point")
        if n == 0:
            text = tr("Not drawn yet")
        else:
            word = tr(_STATUS.get(state, state)).lower()
            text = tr("{n} items, {state}").replace("{n}", str(n)).replace("{state}", word)
        ttk.Label(box, text=text, style="Muted.TLabel").pack(anchor="w", pady=(4, 0))
        strip = ttk.Frame(box, style="Panel.TFrame")
        strip.pack(fill="x", pady=(4, 0))
        image = self._icon("sketch")
        kw = {"image": image, "compound": "left"} if image is not None else {}
        ttk.Button(strip, text=tr("Edit sketch ..."), command=lambda: self.edit_sketch(key),
                   **kw).pack(side="left")
        b = ttk.Button(strip, text=tr("On a face ..."), command=lambda: self.sketch_on_face(key))
        b.pack(side="left", padx=(4, 0))
        Tooltip(b, tr("Click a flat face of the part: a plane is made on it for this sketch"))

    def _read_sketch_plane(self, key):
        """Copy a sketch row's plane and offset into the sketch (an offset that is not a
        number leaves the sketch's offset as it was)."""
        if key + ".plane" not in self.v:
            return
        sk = self.get_sketch(key)
        shown = self.v[key + ".plane"].get()
        for n in self.widgets[key + ".planes"]:
            if plane_label(n) == shown:
                sk["plane"] = n
                break
        else:
            sk["plane"] = sk.get("plane") or "XY"
        off = value_si(self.v[key + ".offset"])
        if _finite_number(off):
            sk["offset"] = off

    # ---- sketch features ---------------------------------------------------------------------

    def _fields_extrude(self, parent, form):
        q = self.q
        self._ops(form)
        self._choice(form, "mode", tr("End condition"), tables.MODES, q.get("mode", "blind"),
                     command=self._enable)
        self.widgets["depth"] = self._length(form, "depth", tr("Depth"), q.get("depth", 0.01))
        self.widgets["reverse"] = self._check(form, "reverse", tr("Reverse direction"),
                                              q.get("reverse", False))
        self._number(form, "draft", tr("Draft angle"), q.get("draft", 0), unit=tr("degrees"),
                     tip=tr("0 for straight sides; the sides lean in by this angle (out with "
                            "the box below)"))
        self._check(form, "draft_out", tr("Draft outward"), q.get("draft_out", False))
        self._sketch_row(parent, "sketch", tr("Sketch"))
        self._enable()

    def _fields_revolve(self, parent, form):
        q = self.q
        self._ops(form)
        self._choice(form, "axis", tr("Axis"), tables.AXES, q.get("axis", "v"), command=self._enable)
        keys = (("u1", 0.0), ("v1", 0.0), ("u2", 0.0), ("v2", 1.0))
        self.pts = [self._string(num_text(_float(q.get(k, dv), dv))) for k, dv in keys]
        ents = self._vector(form, tr("Axis point 1 (u, v)"), self.pts[:2], "length")
        ents += self._vector(form, tr("Axis point 2 (u, v)"), self.pts[2:], "length")
        self.widgets["pts"] = ents
        for var in self.pts:
            var.trace_add("write", lambda *a: self.preview_later())
        self._number(form, "angle", tr("Angle (degrees)"), q.get("angle", 360))
        self._sketch_row(parent, "sketch", tr("Sketch"))
        self._enable()

    def _fields_sweep(self, parent, form):
        self._ops(form)
        self._sketch_row(parent, "sketch", tr("Profile (a closed sketch)"))
        self._sketch_row(parent, "path", tr("Path (an open or closed chain)"))
        self._note(parent, N_("Draw the path on a plane that crosses the profile, starting in "
                              "the profile."))

    def _fields_loft(self, parent, form):
        self._ops(form)
        self._check(form, "ruled", tr("Straight (ruled) sides"), self.q.get("ruled", False),
                    tip=tr("Flat sides between the sections; off: a smooth blend through them"))
        for i in range(len(self.q.get("sections") or [])):
            self._sketch_row(parent, "sections.%d" % i,
                             tr("Section {n}").replace("{n}", str(i + 1)))
        row = ttk.Frame(parent, style="Panel.TFrame")
        row.pack(fill="x", pady=(6, 0))
        ttk.Button(row, text=tr("Add section"), command=self.add_section).pack(side="left")
        ttk.Button(row, text=tr("Remove the last"), command=self.remove_section).pack(
            side="left", padx=(4, 0))

    def _fields_rib(self, parent, form):
        q = self.q
        self._length(form, "thickness", tr("Thickness"), q.get("thickness", 0.002))
        self._choice(form, "side", tr("Thickness on"), tables.SIDES, q.get("side", "both"))
        self._length(form, "depth", tr("Depth"), q.get("depth", 0.01))
        self._check(form, "reverse", tr("Reverse direction"), q.get("reverse", False))
        self._sketch_row(parent, "sketch", tr("Sketch (an open line or chain)"))
        self._note(parent, N_("The rib is a wall of the given depth; it does not grow until it "
                              "meets the part."))

    def _enable(self):
        """Grey out the depth and reverse after the end condition, the axis points after the
        revolution axis."""
        if "mode" in self.v and "depth" in self.widgets:
            mode = self._chosen("mode")
            self.widgets["depth"].configure(state="disabled" if mode == "through" else "normal")
            if "reverse" in self.widgets:
                self.widgets["reverse"].configure(
                    state="normal" if mode == "blind" else "disabled")
        if "axis" in self.v and "pts" in self.widgets:
            state = "normal" if self._chosen("axis") == "custom" else "disabled"
            for e in self.widgets["pts"]:
                e.configure(state=state)

    def _safe_read(self):
        try:
            self.read(check=False)
        except ValueError:
            pass

    def add_section(self):
        """Add a loft section 20 mm past the last one, on its plane."""
        self._safe_read()
        secs = self.q.setdefault("sections", [])
        last = secs[-1] if secs else sketch.new("XY")
        secs.append(sketch.new(last.get("plane") or "XY",
                               _float(last.get("offset") or 0.0) + 0.02))
        self.ws.show_property()

    def remove_section(self):
        """Drop the last loft section (a loft keeps two)."""
        self._safe_read()
        secs = self.q.get("sections") or []
        if len(secs) <= 2:
            return
        secs.pop()
        self.ws.show_property()

    # ---- holes -------------------------------------------------------------------------------

    def _fields_hole(self, parent, form):
        q, w = self.q, self.widgets
        sizes = [(s, s) for s in geostore.HOLE_SIZES] + [("custom", N_("Custom"))]
        self._choice(form, "type", tr("Hole type"), tables.HOLE_TYPE_LABEL, q.get("type", "simple"),
                     command=self._hole_enable)
        self._choice(form, "size", tr("Size"), sizes, q.get("size", "M6"),
                     command=self._hole_enable)
        self._choice(form, "fit", tr("Fit"), tables.FITS, q.get("fit", "normal"),
                     command=self._hole_enable)
        self._choice(form, "end", tr("End condition"), tables.ENDS, q.get("end", "through"),
                     command=self._hole_enable)
        w["depth"] = self._length(form, "depth", tr("Depth"), q.get("depth", 0.01))
        self._check(form, "reverse", tr("Reverse direction"), q.get("reverse", False))
        dia = q.get("diameter", 0.006)
        if q.get("size", "M6") != "custom":
            try:
                dia = geostore.hole_dims({"type": q.get("type", "simple"),
                                          "size": q.get("size", "M6"),
                                          "fit": q.get("fit", "normal"), "end": "through"})["d"]
            except ValueError:
                pass
        w["diameter"] = self._length(form, "diameter", tr("Hole diameter"), dia)
        std = tr("0: the standard size")
        w["cbore_d"] = self._length(form, "cbore_d", tr("Counterbore diameter"),
                                    q.get("cbore_d", 0), tip=std)
        w["cbore_depth"] = self._length(form, "cbore_depth", tr("Counterbore depth"),
                                        q.get("cbore_depth", 0), tip=std)
        w["csk_d"] = self._length(form, "csk_d", tr("Countersink diameter"), q.get("csk_d", 0),
                                  tip=std)
        w["csk_angle"] = self._number(form, "csk_angle", tr("Countersink angle"),
                                      q.get("csk_angle", 90), unit=tr("degrees"))
        self._sketch_row(parent, "sketch", tr("Positions (sketch points)"), points=True)
        self.hole_note = WrapLabel(parent, text="", style="Muted.TLabel", wraplength=px(330),
                                   justify="left")
        self.hole_note.pack(anchor="w", pady=(6, 0))
        self._hole_enable()

    def _hole_enable(self):
        """Grey out the hole fields after type, size and end; fill the standard diameter and
        write the note of the hole's dimensions."""
        t, size, end = self._chosen("type"), self._chosen("size"), self._chosen("end")
        custom = size == "custom"
        w = self.widgets

        def state(on):
            return "normal" if on else "disabled"

        w["depth"].configure(state=state(end == "blind"))
        w["diameter"].configure(state=state(custom))
        for k in ("cbore_d", "cbore_depth"):
            w[k].configure(state=state(t == "cbore"))
        for k in ("csk_d", "csk_angle"):
            w[k].configure(state=state(t == "csk"))
        note = ""
        if not custom:
            try:
                dm = geostore.hole_dims({"type": t, "size": size, "fit": self._chosen("fit"),
                                         "end": "through"})
                cur = value_si(self.v["diameter"])
                if not isinstance(cur, float) or abs(cur - dm["d"]) > 1e-12:
                    set_si(self.v["diameter"], dm["d"])
                u = units()

                def fmt(x):
                    return u.fmt(x, "length")

                note = tr("Hole {d}").replace("{d}", fmt(dm["d"]))
                if t == "cbore":
                    note += ", " + tr("counterbore {d} x {h}").replace(
                        "{d}", fmt(dm["cbore_d"])).replace("{h}", fmt(dm["cbore_depth"]))
                elif t == "csk":
                    note += ", " + tr("countersink {d}").replace("{d}", fmt(dm["csk_d"]))
                elif t == "tapped":
                    note += ", " + tr("thread {size} x {p} (the thread itself is not "
                                      "modelled)").replace("{size}", size).replace(
                        "{p}", format(dm["pitch"] * 1000, ".6g"))
            except ValueError:
                pass
        label = getattr(self, "hole_note", None)
        if label is not None:
            label.configure(text=note)

    # ---- edge and face features --------------------------------------------------------------

    def _fields_fillet(self, parent, form):
        self._length(form, "radius", tr("Radius"), self.q.get("radius", 0.002))
        self._pick_list(parent, "edges")

    def _fields_chamfer(self, parent, form):
        self._length(form, "distance", tr("Distance"), self.q.get("distance", 0.002))
        self._pick_list(parent, "edges")

    def _fields_shell(self, parent, form):
        self._length(form, "thickness", tr("Wall thickness"), self.q.get("thickness", 0.002))
        self._check(form, "outward", tr("Walls outside the part"), self.q.get("outward"),
                    tip=tr("Off: the walls are inside the present outline; on: outside it "
                           "(the outer edges come out round)"))
        self._pick_list(parent, "faces")

    def _fields_draft(self, parent, form):
        q = self.q
        self._number(form, "angle", tr("Draft angle (degrees)"), q.get("angle", 3),
                     tip=tr("Positive: the walls lean in going away from the neutral plane"))
        self._plane_choice(form, "plane", tr("Neutral plane"), q.get("plane", "XY"))
        self._length(form, "offset", tr("Offset from the plane"), q.get("offset", 0))
        self._check(form, "reverse", tr("Pull the other way"), q.get("reverse"))
        form.note(tr("The walls turn about the line where they meet the neutral plane."))
        self._pick_list(parent, "faces", tr("Flat walls to draft"))

    def _fields_thread(self, parent, form):
        q = self.q
        self._choice(form, "size", tr("Size"), tables.THREAD_SIZES, q.get("size", "auto"),
                     command=self._thread_enable)
        self.widgets["diameter"] = self._length(form, "diameter", tr("Major diameter"),
                                                q.get("diameter", 0.006))
        self.widgets["pitch"] = self._length(form, "pitch", tr("Pitch"), q.get("pitch", 0.001))
        self._length(form, "length", tr("Length (0: the whole face)"), q.get("length", 0))
        self._check(form, "from_end", tr("Start from the other end"), q.get("from_end"))
        self._check(form, "modelled", tr("Model the thread (slow)"), q.get("modelled"),
                    tip=tr("Cut the helical groove into the part. Cosmetic threads (off) keep "
                           "the part as it is and are shown in drawings; modelled threads take "
                           "seconds to build and many small elements to mesh."))
        form.note(tr("ISO 68-1 basic profile, 60 degrees; ISO 261 coarse pitches."))
        self._pick_list(parent, "faces", tr("The hole or shaft (one cylindrical face)"))
        self._thread_enable()

    def _thread_enable(self):
        """Grey out the diameter and pitch unless the size is custom."""
        state = "normal" if self._chosen("size") == "custom" else "disabled"
        for k in ("diameter", "pitch"):
            self.widgets[k].configure(state=state)

    def _fields_coil(self, parent, form):
        q = self.q
        self._ops(form)
        self._plane_choice(form, "plane", tr("Plane of its base"), q.get("plane", "XY"))
        for key, label, dv in (("x", N_("Centre, across the plane"), 0),
                               ("y", N_("Centre, up the plane"), 0),
                               ("offset", N_("Offset from the plane"), 0),
                               ("radius", N_("Coil radius"), 0.01),
                               ("pitch", N_("Pitch"), 0.004)):
            self._length(form, key, tr(label), q.get(key, dv))
        self._number(form, "turns", tr("Turns"), q.get("turns", 5))
        self._choice(form, "shape", tr("Wire"), tables.COIL_SHAPES, q.get("shape", "round"))
        self._length(form, "section", tr("Wire size"), q.get("section", 0.0015))
        self._check(form, "reverse", tr("Wind the other way along the axis"), q.get("reverse"))

    # ---- reference planes and axes -----------------------------------------------------------

    def _point_rows(self, form, keys, keep):
        self.p3 = []
        for key, label in keys:
            stored = self.q.get(key)
            if not isinstance(stored, (list, tuple)):
                stored = (0.0, 0.0, 0.0)  # none, or a hand-edited value that is no point
            vars_ = [self._string(num_text(_float(x))) for x in list(stored)[:3]]
            while len(vars_) < 3:
                vars_.append(self._string("0"))
            self.p3.append(vars_)
            ents = self._vector(form, tr(label), vars_, "length")
            if keep:
                self.widgets[key] = ents

    def _fields_plane(self, parent, form):
        q = self.q
        self._choice(form, "how", tr("Defined by"), tables.PLANE_WAYS, q.get("how", "offset"),
                     command=self._plane_enable)
        bases = self._planes()
        self.widgets["base_choices"] = [(n, plane_label(n)) for n in bases]
        self.v["base"] = self._string(plane_label(q.get("base", "XY")))
        self.widgets["base"] = form.combo(tr("Plane"), self.v["base"],
                                          [lab for _, lab in self.widgets["base_choices"]],
                                          command=self.preview_later)
        self.widgets["distance"] = self._length(form, "distance", tr("Distance"),
                                                q.get("distance", 0))
        self._choice(form, "axis", tr("Turn about"), TURN_AXES, q.get("axis", "u"))
        self.widgets["angle"] = self._number(form, "angle", tr("Angle (degrees)"),
                                             q.get("angle", 0))
        self._point_rows(form, (("p1", N_("Point 1")), ("p2", N_("Point 2")),
                                ("p3", N_("Point 3"))), keep=True)
        self._plane_enable()

    def _plane_enable(self):
        """Enable the rows that the chosen way of defining the plane uses."""
        way = self._chosen("how")
        w = self.widgets
        for key in ("p1", "p2", "p3"):
            for e in w.get(key, []):
                e.configure(state="normal" if way == "points" else "disabled")
        w["base"].configure(state="disabled" if way == "points" else "readonly")
        w["distance"].configure(state="disabled" if way == "points" else "normal")
        w["angle"].configure(state="normal" if way == "angle" else "disabled")

    def _fields_axis(self, parent, form):
        self._point_rows(form, (("p1", N_("Point 1")), ("p2", N_("Point 2"))), keep=False)

    # ---- body operations ---------------------------------------------------------------------

    def _fields_combine(self, parent, form):
        q = self.q
        self._body_choice(form, "target", tr("Target body"), q.get("target", ""))
        self._choice(form, "operation", tr("Operation"), tables.COMBINE_OPS, q.get("operation", "join"))
        self._check(form, "keep", tr("Keep the tool bodies"), q.get("keep"))
        box = ttk.LabelFrame(parent, text=tr("Tool bodies"), padding=(10, 6))
        box.pack(fill="x", pady=(8, 0))
        self.tool_vars = {}
        tools = q.get("tools") or []
        for name in self._bodies():
            var = tk.BooleanVar(self.app.root, value=name in tools)
            self.tool_vars[name] = var
            ttk.Checkbutton(box, text=name, variable=var, command=self.preview_later).pack(
                anchor="w")
        if not self.tool_vars:
            ttk.Label(box, text=tr("Make a second body first (Operation: New body)."),
                      style="Muted.TLabel").pack(anchor="w")

    def _fields_split(self, parent, form):
        q = self.q
        self._body_choice(form, "body", tr("Body"), q.get("body", ""))
        self._plane_choice(form, "plane", tr("Splitting plane"), q.get("plane", "XY"))
        self._length(form, "offset", tr("Offset from the plane"), q.get("offset", 0.0))
        self.v["new_name"] = self._string(q.get("new_name") or "")
        form.entry(tr("Name of the other part"), self.v["new_name"], width=18)
        form.note(tr("The part on the plane's normal side keeps the body's name."))

    def _vector_vars(self, keys):
        """The variables of a row of components (``keys``: params key and default each):
        a change of one is an edit of the form, as a field's own is (previewed with the
        next preview, not on each key)."""
        out = [self._string(num_text(_float(self.q.get(k, dv), dv))) for k, dv in keys]
        self._components.extend((key, var) for (key, _dv), var in zip(keys, out))
        return out

    def _fields_move(self, parent, form):
        q = self.q
        self._body_choice(form, "body", tr("Body"), q.get("body", ""), last=True)
        self._check(form, "copy", tr("Move a copy (a new body)"), q.get("copy"))
        self.v["new_name"] = self._string(q.get("new_name") or "")
        form.entry(tr("Name of the copy"), self.v["new_name"], width=18)
        self.shift = self._vector_vars((("dx", 0), ("dy", 0), ("dz", 0)))
        self._vector(form, tr("Move by"), self.shift, "length")
        self._number(form, "angle", tr("Then turn by (degrees)"), q.get("angle", 0.0))
        self.centre = self._vector_vars((("x", 0), ("y", 0), ("z", 0)))
        self._vector(form, tr("Axis point"), self.centre, "length")
        self.axis = self._vector_vars((("ax", 0), ("ay", 0), ("az", 1)))
        self._vector(form, tr("Axis direction"), self.axis)

    # ---- patterns and mirror -----------------------------------------------------------------

    def _source(self, form):
        """The "Repeat" row: the earlier features a copy may repeat (a mirror also the whole
        body); a stored source no longer offered shows the last one offered."""
        offered = list(sources(self.ws.feats[:self.index], self.f.get("kind")))
        pairs = [(s, tr(s) if s == geostore.WHOLE_BODY else s) for s in offered] or [("", "")]
        stored = self.q.get("source", "")
        shown = pairs[-1][1]
        for s, lab in pairs:
            if s == stored:
                shown = lab
                break
        self.v["source"] = self._string(shown)
        self.widgets["source_choices"] = pairs
        form.combo(tr("Repeat"), self.v["source"], [lab for _, lab in pairs],
                   command=self.preview_later)

    def _source_chosen(self):
        pairs = self.widgets["source_choices"]
        text = self.v["source"].get()
        for s, lab in pairs:
            if lab == text:
                return s
        return pairs[-1][0]

    def _fields_pattern_linear(self, parent, form):
        q = self.q
        self._source(form)
        self.dirs = self._vector_vars((("dx", 1), ("dy", 0), ("dz", 0)))
        self._vector(form, tr("Direction"), self.dirs)
        self._length(form, "spacing", tr("Spacing"), q.get("spacing", 0.02))
        self._number(form, "count", tr("Number of instances"), q.get("count", 3))

    def _fields_pattern_circular(self, parent, form):
        q = self.q
        self._source(form)
        axes = [("", N_("Point and direction below"))] + [
            (g.get("name", ""), g.get("name", "")) for g in self.ws.feats[:self.index]
            if g.get("kind") == "axis"]
        self._choice(form, "axis_ref", tr("Axis"), axes, q.get("axis_ref", ""),
                     command=self._enable_axis)
        self.centre = self._vector_vars((("x", 0), ("y", 0), ("z", 0)))
        self.widgets["centre"] = self._vector(form, tr("Axis point"), self.centre, "length")
        self.axis = self._vector_vars((("ax", 0), ("ay", 0), ("az", 1)))
        self.widgets["axisdir"] = self._vector(form, tr("Axis direction"), self.axis)
        self._number(form, "count", tr("Number of instances"), q.get("count", 4))
        self._number(form, "angle", tr("Total angle (degrees)"), q.get("angle", 360))
        form.note(tr("360 degrees spaces the instances evenly round the circle."))
        self._enable_axis()

    def _enable_axis(self):
        """Enable the axis point and direction only while no reference axis is chosen."""
        state = "normal" if self._chosen("axis_ref") == "" else "disabled"
        for e in self.widgets.get("centre", []) + self.widgets.get("axisdir", []):
            e.configure(state=state)

    def _fields_mirror(self, parent, form):
        q = self.q
        self._source(form)
        self._choice(form, "plane", tr("Mirror plane"), tables.MIRROR_PLANES, q.get("plane", "YZ"))
        self._length(form, "offset", tr("Offset"), q.get("offset", 0))

    # ---- picking edges and faces -------------------------------------------------------------

    def _pick_list(self, parent, what, title=None):
        """The pick list of a fillet, chamfer, shell, draft or thread; asks the builder for
        the part before the feature, on which the user picks."""
        if not title:
            title = tr("Edges to round or bevel") if what == "edges" else tr("Faces to leave open")
        box = ttk.LabelFrame(parent, text=title, padding=(10, 6))
        box.pack(fill="x", pady=(8, 0))
        WrapLabel(box, text=tr("Click them in the view (click again to drop one)."),
                  style="Muted.TLabel", wraplength=px(320), justify="left").pack(anchor="w")
        self.pick_label = ttk.Label(box, text=tr("Building the part to pick from ..."),
                                    style="Panel.TLabel")
        self.pick_label.pack(anchor="w", pady=(4, 0))
        ttk.Button(box, text=tr("Clear"), command=self.clear_picks).pack(anchor="w", pady=(4, 0))
        self.pick_what = what
        self.ws.builder.get(self.ws.geometry(upto=self.index), self._picking_ready)

    def _picking_ready(self, mm):
        """Take the part before the feature and find the stored picks in it, by stable name
        first and else by box."""
        if self.ws.prop is not self or mm is None or isinstance(mm, BaseException):
            return
        self.mesh_before = mm
        edges = self.pick_what == "edges"
        entries = self.q.get(self.pick_what) or []
        self.picked = []
        part = getattr(mm, "part", None)
        for entry in entries:
            tag = None
            if part is not None and isinstance(entry, dict) and entry.get("name"):
                find = part.edge_named if edges else part.face_named
                found = find(entry["name"], entry.get("at"))
                tag = None if found is None else found.tag
            if tag is None:
                try:
                    box = geostore.pick_box(entry)
                except ValueError:
                    continue
                table = mm.curves if edges else mm.faces
                points = _curve_points if edges else _face_points
                if not isinstance(entry, dict):
                    # a bare box (a script's) grown and read as the build reads it: every
                    # edge lying inside it, so that the part shown is the part built and
                    # OK keeps it so
                    box = geostore.grown_box(box, geostore.selection_tolerance(float(mm.size)))
                    if edges:
                        for t in table:
                            if (inside(box, points(mm, t)) and t not in self.picked
                                    and not any(mm.edge_kind(q) == "seam" for q in table[t])):
                                self.picked.append(t)
                        continue
                tag = next((t for t in table if inside(box, points(mm, t))), None)
                if tag is None:
                    continue
            if tag not in self.picked:
                self.picked.append(tag)
        if self.picks_opened is None:
            self.picks_opened = list(self.picked)
        self._show_picks()

    def _candidates(self):
        """Entity name -> sample points (n x 3) of the pickable entities of the part."""
        mm = self.mesh_before
        nodes = np.asarray(mm.nodes, dtype=float)
        out = {}
        if self.pick_what == "edges":
            for tag, polys in mm.curves.items():
                if any(mm.edge_kind(p) == "seam" for p in polys):
                    continue
                out["curve:%d" % tag] = _curve_points(mm, tag)
        else:
            for tag, T in mm.faces.items():
                T = np.asarray(T, dtype=np.int64).reshape(-1, 3)
                out["face:%d" % tag] = np.vstack([nodes[T].mean(axis=1),
                                                  nodes[np.unique(T.reshape(-1))]])
        return out

    def _show_picks(self):
        """Show the count and the part with the picks lit, and arm picking in the view."""
        if self.mesh_before is None:
            return
        edges = self.pick_what == "edges"
        n = len(self.picked)
        if n == 1:
            text = tr("1 edge picked") if edges else tr("1 face picked")
        else:
            text = (tr("{n} edges picked") if edges else tr("{n} faces picked")).replace(
                "{n}", str(n))
        try:
            self.pick_label.configure(text=text)
        except tk.TclError:
            return
        colours = {t: tables.HIGHLIGHT for t in self.picked}
        name = self.v["name"].get() if "name" in self.v else self.f.get("name", "")
        title = (tr("Pick edges for '{name}'") if edges
                 else tr("Pick faces to leave open for '{name}'")).replace("{name}", name)
        viewer = self.app.viewer
        viewer.solid(self.mesh_before, title=title, faces=None if edges else colours,
                     curves=colours if edges else None)
        self.ws._shown_key = None
        viewer.set_pick(self.picked_in_view, candidates=self._candidates())

    def picked_in_view(self, name, additive=False):
        """Toggle the clicked edge or face."""
        tag = _tag_of(name)
        if tag in self.picked:
            self.picked.remove(tag)
        else:
            self.picked.append(tag)
        self._show_picks()
        self._recheck()

    def clear_picks(self):
        """Drop every pick."""
        self.picked = []
        self._show_picks()
        self._recheck()

    # ---- reading the form --------------------------------------------------------------------

    def read(self, check=True):
        """Copy the form into the feature. With ``check`` a refused value raises a
        ValueError of one sentence and the names, picks and sketches are checked too;
        without it the kind's reading stops quietly at the first refused value."""
        f, q = self.f, self.q
        kind = f.get("kind")
        name = str(self.v["name"].get()).strip()
        if check:
            if not name:
                raise ValueError(tr("Enter a name"))
            refusal = name_refusal(self.ws.feats, name, kind,
                                   None if self.new else self.index)
            if refusal:
                raise ValueError(refusal)
        f["name"] = name
        keys = self.sketch_keys()
        for key in keys:
            self._read_sketch_plane(key)
        if "op" in self.v:
            op = self._chosen("op")
            f["op"] = op
            if op == "new":
                q["body_name"] = str(self.v["body_name"].get()).strip()
            else:
                q.pop("body_name", None)
            if "body" in self.v and kind not in ("split", "move"):
                body = self._chosen("body")
                if body:
                    q["body"] = body
                else:
                    q.pop("body", None)
        try:
            self._read_kind(kind, check)
        except ValueError:
            if check:
                raise
            return
        if check:
            for key in keys:
                self._check_sketch(kind, key)

    def _check_sketch(self, kind, key):
        s = self.get_sketch(key)
        if kind == "hole":
            if not any(e.get("type") == "point" and not e.get("construction")
                       for e in s.get("entities") or []):
                raise ValueError(tr("Place at least one hole: add points to the sketch"))
            return
        title = self.sketch_title(key)
        checked = s
        if not s.get("frame") and (s.get("plane") or "XY") not in geostore.BASE_PLANES:
            plane = s.get("plane", "")
            frame = _frame_of(self.ws.feats, plane, self.index)
            if frame is None:
                raise ValueError(title + ": " + tr(
                    "the plane '{name}' is not defined before this feature").replace(
                    "{name}", str(plane)))
            checked = dict(s, frame=frame)
        problems = sketch.check(checked, open_ok=kind == "rib" or key == "path")
        if problems:
            raise ValueError(title + ": " + "; ".join(problems))
        if not s.get("entities"):
            raise ValueError(title + ": " + tr("draw the sketch first"))

    def _flag(self, key):
        return bool(self.v[key].get())

    def _coordinate(self, var):
        x = value_si(var)
        return x if _finite_number(x) else None

    @staticmethod
    def _component(var):
        text = str(var.get()).strip()
        x = plain_number(text, tr("Value")) if text else 0.0
        if not math.isfinite(x):
            raise ValueError(tr("Enter a number"))
        return x

    def _coordinates(self, vars_, message):
        xs = [self._coordinate(var) for var in vars_]
        if any(x is None for x in xs):
            raise ValueError(tr(message))
        return xs

    def _read_kind(self, kind, check):
        f, q = self.f, self.q
        if kind == "extrude":
            mode = q["mode"] = self._chosen("mode")
            if mode == "through" and f.get("op") != "cut":
                raise ValueError(tr("'Through all' is for cuts; choose a depth for a boss"))
            if mode != "through":
                q["depth"] = self._len("depth")
            q["reverse"] = self._flag("reverse")
            draft = q["draft"] = self._num("draft")
            if draft != 0 and not 0 < abs(draft) < 89:
                raise ValueError(tr("The draft angle must be between 0 and 89 degrees"))
            q["draft_out"] = self._flag("draft_out")
        elif kind == "revolve":
            q["axis"] = self._chosen("axis")
            for key, var in zip(("u1", "v1", "u2", "v2"), self.pts):
                x = self._coordinate(var)
                if x is None:
                    raise ValueError(tr("The axis points must be numbers"))
                q[key] = x
            angle = self._num("angle")
            if not 0 < angle <= 360:
                raise ValueError(tr("The angle must be more than 0 and at most 360 degrees"))
            q["angle"] = angle
        elif kind == "loft":
            q["ruled"] = self._flag("ruled")
        elif kind == "rib":
            q["thickness"] = self._len("thickness")
            q["depth"] = self._len("depth")
            q["side"] = self._chosen("side")
            q["reverse"] = self._flag("reverse")
        elif kind == "hole":
            for key in ("type", "size", "fit", "end"):
                q[key] = self._chosen(key)
            q["reverse"] = self._flag("reverse")
            if q["end"] == "blind":
                q["depth"] = self._len("depth")
            if q["size"] == "custom":
                q["diameter"] = self._len("diameter")
            for key in ("cbore_d", "cbore_depth", "csk_d"):
                q[key] = self._len(key, zero_ok=True)
            q["csk_angle"] = self._num("csk_angle")
        elif kind in ("fillet", "chamfer", "shell"):
            size = {"fillet": "radius", "chamfer": "distance", "shell": "thickness"}[kind]
            q[size] = self._len(size)
            if kind == "shell":
                q["outward"] = self._flag("outward")
            if self.mesh_before is not None:
                q[self.pick_what] = picks_of(self.mesh_before, self.pick_what, self.picked)
            if check and kind != "shell" and not q.get("edges"):
                raise ValueError(tr("Pick at least one edge"))
            f["op"] = "modify"
        elif kind in ("draft", "thread"):
            if kind == "draft":
                angle = q["angle"] = self._num("angle")
                if not 0 < abs(angle) < 45:
                    raise ValueError(tr("The draft angle must be between 0 and 45 degrees "
                                        "(either sign)"))
                q["plane"] = self._plane_chosen("plane")
                q["offset"] = self._len("offset", positive=False)
                q["reverse"] = self._flag("reverse")
            else:
                q["size"] = self._chosen("size")
                if q["size"] == "custom":
                    q["diameter"] = self._len("diameter")
                    q["pitch"] = self._len("pitch")
                q["length"] = self._len("length", zero_ok=True)
                q["from_end"] = self._flag("from_end")
                q["modelled"] = self._flag("modelled")
            if self.mesh_before is not None:
                q["faces"] = picks_of(self.mesh_before, "faces", self.picked)
            if check:
                if not q.get("faces"):
                    raise ValueError(tr("Pick the faces in the view"))
                if kind == "thread" and len(q["faces"]) != 1:
                    raise ValueError(tr("Pick one cylindrical face"))
            f["op"] = "modify"
        elif kind == "coil":
            q["plane"] = self._plane_chosen("plane")
            for key in ("x", "y", "offset"):
                q[key] = self._len(key, positive=False)
            for key in ("radius", "pitch", "section"):
                q[key] = self._len(key)
            turns = q["turns"] = self._num("turns")
            if not turns > 0:
                raise ValueError(tr("Give the number of turns"))
            q["shape"] = self._chosen("shape")
            q["reverse"] = self._flag("reverse")
            if not q["section"] < q["pitch"]:
                raise ValueError(tr("The wire must be thinner than the pitch, or the turns "
                                    "would touch"))
        elif kind in geostore.BODY_KINDS:
            self._read_body(kind, check)
            f["op"] = "body"
        elif kind in geostore.COPY_KINDS:
            self._read_copy(kind)
        elif kind in geostore.REF_KINDS:
            self._read_ref(kind)
            f["op"] = "ref"

    def _read_body(self, kind, check):
        q = self.q
        if kind == "combine":
            q["target"] = self._chosen("target")
            q["operation"] = self._chosen("operation")
            q["keep"] = self._flag("keep")
            q["tools"] = [n for n, var in (getattr(self, "tool_vars", None) or {}).items()
                          if var.get() and n != q["target"]]
            if check and not q["tools"]:
                raise ValueError(tr("Tick at least one tool body"))
        elif kind == "split":
            q["body"] = self._chosen("body")
            q["plane"] = self._plane_chosen("plane")
            q["offset"] = self._len("offset", positive=False)
            q["new_name"] = str(self.v["new_name"].get()).strip()
        else:
            q["body"] = self._chosen("body")
            q["copy"] = self._flag("copy")
            q["new_name"] = str(self.v["new_name"].get()).strip()
            for key, var in zip(("dx", "dy", "dz"), self.shift):
                x = self._coordinate(var)
                if x is None:
                    raise ValueError(tr("The distances must be numbers"))
                q[key] = x
            q["angle"] = self._num("angle")
            q["x"], q["y"], q["z"] = self._coordinates(self.centre,
                                                       N_("The axis point must be numbers"))
            q["ax"], q["ay"], q["az"] = [self._component(var) for var in self.axis]
            if check and not any(q[k] for k in ("dx", "dy", "dz", "angle")):
                raise ValueError(tr("Give a distance or an angle to move by"))

    @staticmethod
    def _whole(count):
        return math.isfinite(count) and count >= 2 and count == int(count)

    def _read_copy(self, kind):
        q = self.q
        q["source"] = self._source_chosen()
        if kind == "pattern_linear":
            d = [self._component(var) for var in self.dirs]
            if not any(d):
                raise ValueError(tr("Give a direction"))
            q["dx"], q["dy"], q["dz"] = d
            spacing = q["spacing"] = self._len("spacing", positive=False)
            count = self._num("count", finite=False)
            if not self._whole(count) or spacing == 0:
                raise ValueError(tr("Give a spacing and at least 2 instances"))
            q["count"] = int(count)
        elif kind == "pattern_circular":
            ref = self._chosen("axis_ref")
            if ref:
                q["axis_ref"] = ref
            else:
                q.pop("axis_ref", None)
                q["x"], q["y"], q["z"] = self._coordinates(self.centre,
                                                           N_("The axis point must be numbers"))
                a = [self._component(var) for var in self.axis]
                if not any(a):
                    raise ValueError(tr("Give an axis direction"))
                q["ax"], q["ay"], q["az"] = a
            count = self._num("count", finite=False)
            angle = self._num("angle")
            if not self._whole(count) or not 0 < abs(angle) <= 360:
                raise ValueError(tr("At least 2 instances and an angle up to 360 degrees"))
            q["count"], q["angle"] = int(count), angle
        else:
            q["plane"] = self._chosen("plane")
            q["offset"] = self._len("offset", positive=False)

    def _read_ref(self, kind):
        q = self.q
        if kind == "plane":
            q["how"] = self._chosen("how")
            shown = self.v["base"].get()
            q["base"] = next((n for n, lab in self.widgets["base_choices"] if lab == shown), "XY")
            q["distance"] = self._len("distance", positive=False)
            q["axis"] = self._chosen("axis")
            q["angle"] = self._num("angle")
            keys = ("p1", "p2", "p3")
        else:
            keys = ("p1", "p2")
        for key, vars_ in zip(keys, self.p3):
            q[key] = self._coordinates(vars_, N_("The points must be numbers"))
        if kind == "axis" and np.allclose(q["p1"], q["p2"]):
            raise ValueError(tr("The two points must differ"))

    # ---- preview and completion --------------------------------------------------------------

    def preview_later(self, delay=PREVIEW_DELAY, acted=True):
        """Schedule :meth:`preview` ``delay`` ms from now, replacing a pending one. The
        form's own first preview passes ``acted`` false; every other call follows an act
        of the user, after which the form's refusals are shown."""
        if acted:
            self.acted = True
        root = self.app.root
        if self._preview_job is not None:
            try:
                root.after_cancel(self._preview_job)
            except tk.TclError:
                pass
        self._preview_job = root.after(delay, self.preview)

    def _say(self, text):
        if self.msg is None:
            return
        try:
            self.msg.configure(text=text)
        except tk.TclError:
            pass

    def _recheck(self):
        """Check the form again while a refusal is shown, so that the sentence follows the
        form as it is now (a pick kind's form is not built on every change)."""
        try:
            shown = self.msg is not None and bool(str(self.msg.cget("text")))
        except tk.TclError:
            return
        if not shown:
            return
        try:
            self.read(check=True)
        except ValueError as e:
            self._say(str(e))
        else:
            self._say("")

    def preview(self, force=False):
        """Show the part with this feature as it is set now (``force``: the user asked
        with the Preview button). A form the user has not acted on yet is not built
        while it is refused, and the refusal is not shown."""
        self._preview_job = None
        ws = self.ws
        if ws.prop is not self or ws.mode != "property":
            return
        if force:
            self.acted = True
        if (self.f.get("kind") in PICK_KINDS and not force
                and (self.mesh_before is not None or ws.builder.busy())):
            self._safe_read()
            self._recheck()
            return
        try:
            self.read(check=True)
        except ValueError as e:
            self._say(str(e) if self.acted else "")
            return
        self._say("")
        fc = copy.deepcopy(self.f)
        others = ws.feats[:self.index]
        later = [] if self.new else ws.feats[self.index + 1:]
        self._preview_seq += 1
        seq = self._preview_seq

        def built(mm):
            # an answer older than the latest preview says nothing about the form as it is
            if ws.prop is self and seq == self._preview_seq and isinstance(mm, BaseException):
                self._say(tr("The feature cannot be built: {e}").replace("{e}", reason(mm)))

        if later:
            g = copy.deepcopy(ws.p["geometry"])
            g["features"] = copy.deepcopy(others) + [fc] + copy.deepcopy(later)
            r = g.get("rollback")
            if r is not None and int(r) <= len(others):
                # a rolled-back feature being edited is built up to and with itself
                g["rollback"] = len(others) + 1
            self._show_full(g, built, seq)
        else:
            ws.show_model(upto=len(others), extra=fc, then=built)

    def _show_full(self, g, built, seq=None):
        """Build the whole design ``g`` (a GeometrySpec) and show it, then call ``built``.
        With ``seq``, the number of the preview asking, an answer that comes after a newer
        preview was asked for is not shown."""
        ws = self.ws

        def done(mm):
            if ws.prop is not self:
                return
            newest = seq is None or seq == self._preview_seq
            if newest and mm is not None and not isinstance(mm, BaseException):
                self.app.viewer.solid(mm)
                ws._shown_key = None
                ws.show_sketches(upto=self.index, current=geostore.sketches_of(self.f))
            built(mm)

        ws.builder.get(g, done)

    def ok(self):
        """Check the form and hand the feature to the workspace; a refusal keeps the panel
        open with its sentence."""
        self.acted = True
        try:
            self.read(check=True)
        except ValueError as e:
            self._say(str(e))
            return
        self.ws.finish_property(self.f)

    def cancel(self):
        """Hand nothing back: the feature list stays as it was."""
        self.ws.finish_property(None)

    def edit_sketch(self, key):
        """Open the sketch editor on a copy of the sketch ``key``; the form is rebuilt when
        the editor is left."""
        self._safe_read()
        sk = copy.deepcopy(self.get_sketch(key))
        self.sketch_key = key

        def done(out):
            self.sketch_key = None
            if out is not None:
                self.acted = True
                self.set_sketch(key, out)
            if self.ws.prop is self:
                self.ws.show_property()

        self.ws.edit_sketch(sk=sk, title=self.sketch_title(key), upto=self.index, done=done)

    def sketch_on_face(self, key):
        """Let the user click a flat face; a reference plane made on it carries the sketch
        ``key``, which then opens in the sketch editor."""
        self._safe_read()

        def on_plane(name):
            if self.ws.prop is not self:
                return
            self.index += 1
            sk = self.get_sketch(key)
            sk["plane"] = name
            sk["offset"] = 0.0
            self.ws.show_property()
            self.edit_sketch(key)

        self.ws.pick_face_plane(upto=self.index, then=on_plane)
