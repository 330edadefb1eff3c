"""QorDidari dialog: put the body of a CFD project in a virtual wind or water tunnel.

``describe`` is the one-line summary of a geometry's tunnel settings that the
Geometry step shows for a flow project; ``DidariDialog`` edits the settings
(kept under the geometry's "didari" entry, SI values) and, on request, sets
the tunnel's boundary conditions, the far-field element size and an element
type that suits the tunnel mesh. The tunnel itself is made at meshing time.
"""

import copy
import math
import tkinter as tk

from .. import didari
from .i18n import N_, tr
from ._dialog import Dialog
from .widgets import Form, WrapLabel, num_text, value_si
from ..geostore import built_bbox
from .project import element_choices

FIELDS = [
    ("upstream", N_("Space in front of the body (x L)"), ""),
    ("downstream", N_("Space behind the body (x L)"), ""),
    ("side", N_("Space beside, above and below (x L)"), ""),
    ("speed", N_("Free-stream speed (along +x)"), "velocity"),
    ("intensity", N_("Inlet turbulence intensity (SST)"), ""),
    ("body_size", N_("Element size at the body (0 = L/40)"), "length"),
    ("grow", N_("Cells grow to full size over (x L)"), ""),
    ("wake_size", N_("Element size in the wake (0 = L/15)"), "length"),
    ("wake_length", N_("Refined wake length (x L)"), ""),
    ("area", N_("Reference area (0 = frontal area)"), "m² (2D: m)"),
]

TUNNEL_ELEMENTS = ("quad_dominant", "tet4", "prism6")


def describe(g):
    """The summary text of the tunnel settings of the geometry ``g``."""
    t = didari.settings(g)
    if not t["on"]:
        return tr("Off: the shapes are the fluid region.")
    floor = ""
    if t.get("floor"):
        floor = tr(", on a moving floor") if t.get("moving_floor", True) else tr(", on a fixed floor")
    return tr("On: the shapes are the body, in a tunnel {u} L ahead, {d} L behind and {s} L "
              "to the sides{floor}.").format(
        u="%.6g" % float(t["upstream"]), d="%.6g" % float(t["downstream"]),
        s="%.6g" % float(t["side"]), floor=floor)


class DidariDialog(Dialog):
    """The tunnel settings of the project; ``result`` the stored settings after OK."""

    def __init__(self, app):
        super().__init__(app.root, tr("QorDidari"))
        self.app = app
        p = app.document.project
        self.t = didari.settings(p.get("geometry") or {})
        WrapLabel(self.body, style="Muted.TLabel", wraplength=470, justify="left",
                  text=tr("The shapes in the Geometry step become a body in a box-shaped tunnel. "
                          "Air or water enters at 'inlet' (upstream, low x) and leaves at "
                          "'outlet'; the tunnel walls 'sides' let the flow slip; the body's "
                          "surface is 'body'. L is the body's largest dimension.")).pack(anchor="w")
        form = Form(self.body, label_width=30).pack(pady=(8, 0))
        self.on = tk.BooleanVar(self, bool(self.t["on"]))
        form.check(tr("Put the body in QorDidari"), self.on)
        self.v = {}
        for key, label, unit in FIELDS:
            value = self.t.get(key)
            try:
                value = float(value) if value not in (None, "") else 0.0
            except (TypeError, ValueError):
                value = 0.0
            var = tk.StringVar(self, num_text(value))
            form.entry(tr(label), var, unit)
            self.v[key] = var
        axis = "z" if p.get("dim") == 3 else "y"
        self.floor = tk.BooleanVar(self, bool(self.t.get("floor", False)))
        form.check(tr("The body stands on a floor (its lowest {axis})").format(axis=axis),
                   self.floor, tip=tr("For cars, trains and buildings: the floor replaces the "
                                      "space below the body."))
        self.moving = tk.BooleanVar(self, bool(self.t.get("moving_floor", True)))
        form.check(tr("The floor moves with the flow (rolling road)"), self.moving)
        self.reset = tk.BooleanVar(self, True)
        form.check(tr("Set the boundary conditions and the far-field element size"), self.reset,
                   tip=tr("inlet: the speed above; outlet: pressure 0; sides: slip; floor and "
                          "body: walls."))
        form.note(tr("A blockage (frontal area over tunnel section) below 5 % keeps the walls' "
                     "effect small; the summary reports it after solving."))
        self.err = form.note("", style="Bad.TLabel")
        self.buttons()
        self.run()

    def ok(self):
        t = dict(self.t)
        t["on"] = bool(self.on.get())
        for key, label, _unit in FIELDS:
            v = value_si(self.v[key])
            if not isinstance(v, float) or v < 0 or not math.isfinite(v):
                self.err.configure(text=tr("{name}: enter a number that is not negative").format(
                    name=tr(label)))
                return
            t[key] = v
        if any(not t[k] > 0 for k in ("upstream", "downstream", "side", "speed")):
            self.err.configure(text=tr("Distances and the speed must be greater than zero"))
            return
        t["floor"] = bool(self.floor.get())
        t["moving_floor"] = bool(self.moving.get())
        p = self.app.document.project
        g = p.setdefault("geometry", {})
        g["didari"] = t
        if t["on"] and self.reset.get():
            bcs = p.setdefault("bcs", {})
            for name in ("left", "right", "bottom", "top", "back", "front"):
                bcs.pop(name, None)
            bcs.update(didari.boundary_conditions(t, p.get("dim", 2)))
            if not t["floor"]:
                bcs.pop("floor", None)
            self._far_field(p)
        self.result = t
        self.destroy()

    @staticmethod
    def _far_field(p):
        """Mesh size L and a tunnel-friendly element, when the body can be measured."""
        dim = p.get("dim", 2)
        try:
            # the body the build makes: a suppressed feature is not in the tunnel
            lo, hi = built_bbox(copy.deepcopy(p["geometry"]), dim)
            L = float(max((hi - lo)[:dim]))
            if not (L > 0 and math.isfinite(L)):
                return
            mesh = p["mesh"]
            mesh["size"] = L
            if mesh.get("element") not in TUNNEL_ELEMENTS:
                # one the meshing method takes: a profile swept in layers keeps prisms, a
                # mapped mesh the element it has (the Geometry or Mesh step would put one
                # it takes back, unrecorded, and Ctrl+Z there then gave the tunnel back
                # over and over)
                source = p["geometry"].get("source", "build")
                allowed = element_choices(p.get("analysis", "cfd"), dim, source,
                                          mesh.get("method", "free"))
                fallback = "quad_dominant" if dim == 2 else "tet4"
                if source == "build" and allowed and fallback not in allowed:
                    fallback = mesh.get("element") if mesh.get("element") in allowed \
                        else allowed[0]
                mesh["element"] = next((e for e in TUNNEL_ELEMENTS if e in allowed), fallback)
        except (ValueError, KeyError):
            return
