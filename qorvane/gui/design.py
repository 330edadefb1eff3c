"""The Design workspace: the part built feature by feature.

Stand-in of the workspace shell: the tables that the feature tree and the sketch
planes read, and the ``Workspace`` class over the tree's mixin. The shell replaces
this file; it keeps these tables and re-exports the tree's public names.
"""

from ._designtree import (SKETCH_COLOUR, SKETCH_LIGHT, _STATUS, TreeMixin,  # noqa: F401
                          _frame_of, _new_uid, _rename_uses, _uses, design_mode,
                          feature_icon, flat_faces, new_feature, plane_label,
                          plane_square, planes_before, sketch_polylines, sketch_status,
                          sources, stamp_uids, summary)
from .i18n import N_

KIND_LABEL = {
    "extrude": N_("Extrusion"), "revolve": N_("Revolution"), "sweep": N_("Sweep"),
    "loft": N_("Loft"), "rib": N_("Rib"), "hole": N_("Hole tool"), "fillet": N_("Fillet"),
    "chamfer": N_("Chamfer"), "shell": N_("Shell"),
    "pattern_linear": N_("Linear pattern"), "pattern_circular": N_("Circular pattern"),
    "mirror": N_("Mirror"), "plane": N_("Plane"), "axis": N_("Axis"), "draft": N_("Draft"),
    "thread": N_("Thread"), "coil": N_("Coil"), "combine": N_("Combine bodies"),
    "split": N_("Split body"), "move": N_("Move or copy body"),
}

PLANE_LABEL = {"XY": N_("Top plane (XY)"), "XZ": N_("Front plane (XZ)"),
               "YZ": N_("Right plane (YZ)")}

COMMANDS = {
    "extrude": ("extrude", "add", N_("Extruded boss"), "extrude", ""),
    "revolve": ("revolve", "add", N_("Revolved boss"), "revolve", ""),
    "sweep": ("sweep", "add", N_("Swept boss"), "sweep", ""),
    "loft": ("loft", "add", N_("Lofted boss"), "loft", ""),
    "extrude_cut": ("extrude", "cut", N_("Extruded cut"), "extrude_cut", ""),
    "revolve_cut": ("revolve", "cut", N_("Revolved cut"), "revolve_cut", ""),
    "sweep_cut": ("sweep", "cut", N_("Swept cut"), "sweep_cut", ""),
    "loft_cut": ("loft", "cut", N_("Lofted cut"), "loft_cut", ""),
    "hole": ("hole", "cut", N_("Hole tool"), "hole", ""),
    "fillet": ("fillet", "modify", N_("Fillet"), "fillet", ""),
    "chamfer": ("chamfer", "modify", N_("Chamfer"), "chamfer", ""),
    "rib": ("rib", "add", N_("Rib"), "rib", ""),
    "shell": ("shell", "modify", N_("Shell"), "shell", ""),
    "pattern_linear": ("pattern_linear", "pattern", N_("Linear pattern"), "pattern_linear", ""),
    "pattern_circular": ("pattern_circular", "pattern", N_("Circular pattern"),
                         "pattern_circular", ""),
    "mirror": ("mirror", "pattern", N_("Mirror"), "mirror", ""),
    "plane": ("plane", "ref", N_("Plane"), "plane", ""),
    "axis": ("axis", "ref", N_("Axis"), "axis", ""),
    "draft": ("draft", "modify", N_("Draft"), "draft", ""),
    "thread": ("thread", "modify", N_("Thread"), "thread", ""),
    "coil": ("coil", "add", N_("Coil"), "coil", ""),
    "combine": ("combine", "body", N_("Combine"), "combine", ""),
    "split": ("split", "body", N_("Split"), "split", ""),
    "move": ("move", "body", N_("Move/Copy"), "move", ""),
}

HOLE_TYPE_LABEL = (("simple", N_("Drilled")), ("cbore", N_("Counterbored")),
                   ("csk", N_("Countersunk")), ("tapped", N_("Tapped (tapping drill)")))

PLANE_WAYS = (("offset", N_("Offset from a plane")), ("angle", N_("At an angle to a plane")),
              ("points", N_("Through three points")))

PLANE_COLOUR = "#3E7BD6"


class PropertyPanel:
    """The settings form of one feature (stand-in until the property panel lands)."""


class Workspace(TreeMixin):
    """The Design workspace of one part (stand-in until the workspace shell lands)."""
