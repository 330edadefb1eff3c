"""The tables of the Design workspace: the labels of feature kinds and
principal planes and the choices of the feature properties, as (stored
value, label) pairs. Keys and values are the identifiers stored in feature
records; labels are untranslated texts, translated where they are shown.
The workspace, its feature tree and its property panel read them."""

from ..geostore import HOLE_SIZES
from .i18n import N_

#: Feature kind -> label.
KIND_LABEL = {
    "extrude": N_("Extrusion"),
    "revolve": N_("Revolution"),
    "sweep": N_("Sweep"),
    "loft": N_("Loft"),
    "rib": N_("Rib"),
    "hole": N_("Hole tool"),
    "fillet": N_("Fillet"),
    "chamfer": N_("Chamfer"),
    "shell": N_("Shell"),
    "pattern_linear": N_("Linear pattern"),
    "pattern_circular": N_("Circular pattern"),
    "mirror": N_("Mirror"),
    "plane": N_("Plane"),
    "axis": N_("Axis"),
    "draft": N_("Draft"),
    "thread": N_("Thread"),
    "coil": N_("Coil"),
    "combine": N_("Combine bodies"),
    "split": N_("Split body"),
    "move": N_("Move or copy body"),
}

#: Principal plane -> label.
PLANE_LABEL = {"XY": N_("Top plane (XY)"), "XZ": N_("Front plane (XZ)"),
               "YZ": N_("Right plane (YZ)")}

#: How a reference plane is defined (the plane feature's ``how``).
PLANE_WAYS = [("offset", N_("Offset from a plane")),
              ("angle", N_("At an angle to a plane")),
              ("points", N_("Through three points"))]

MODES = [("blind", N_("Blind (given depth)")),
         ("mid", N_("Mid-plane (depth split both ways)")),
         ("through", N_("Through all (cuts only)"))]
OPS = [("add", N_("Add material (boss)")), ("cut", N_("Remove material (cut)")),
       ("intersect", N_("Keep the overlap")), ("new", N_("New body"))]
COMBINE_OPS = [("join", N_("Join")), ("cut", N_("Cut")), ("intersect", N_("Intersect"))]
THREAD_SIZES = ([("auto", N_("Automatic (from the face)"))]
                + [(name, name) for name in HOLE_SIZES]
                + [("custom", N_("Custom"))])
COIL_SHAPES = [("round", N_("Round wire")), ("square", N_("Square wire"))]
AXES = [("u", N_("Sketch horizontal axis")), ("v", N_("Sketch vertical axis")),
        ("custom", N_("Line through two points"))]
HOLE_TYPE_LABEL = [("simple", N_("Drilled")), ("cbore", N_("Counterbored")),
                   ("csk", N_("Countersunk")), ("tapped", N_("Tapped (tapping drill)"))]
FITS = [("close", N_("Close (ISO 273)")), ("normal", N_("Normal (ISO 273)")),
        ("loose", N_("Loose (ISO 273)"))]
ENDS = [("blind", N_("Blind (given depth)")), ("through", N_("Through all"))]
SIDES = [("both", N_("Both sides of the line")), ("left", N_("Left of the line")),
         ("right", N_("Right of the line"))]
MIRROR_PLANES = [("YZ", N_("Plane x = offset (YZ)")), ("XZ", N_("Plane y = offset (XZ)")),
                 ("XY", N_("Plane z = offset (XY)"))]

PLANE_COLOUR = "#3E7BD6"
HIGHLIGHT = "#E0731F"
