"""The workflow steps of the main window by name, in rail order:
(key, label marked for translation, icon name). The key is the step's name
everywhere in the window; ``_steps.STEPS`` adds each step's panel class."""

from qorvane.gui.i18n import N_

STEP_NAMES = (
    ("analysis", N_("Analysis"), "analysis"),
    ("geometry", N_("Geometry"), "geometry"),
    ("mesh", N_("Mesh"), "mesh"),
    ("material", N_("Material"), "material"),
    ("loads", N_("Loads and supports"), "loads"),
    ("solve", N_("Solve"), "solve"),
    ("results", N_("Results"), "results"),
)
