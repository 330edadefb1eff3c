"""Feature tables and dialogs of the Geometry step: sketch features, edge
fillets and chamfers, patterns and mirror.

``FEATURE_LABEL`` names each feature kind; ``MENU_2D`` and ``MENU_3D`` are
the rows of the Geometry step's "Add feature" menu, each (label, kind,
operation) or None for a separator. Labels are stored untranslated and
translated where they are shown.
"""

from qorvane.gui.i18n import N_

__all__ = ["FEATURE_LABEL", "MENU_2D", "MENU_3D"]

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
