"""The workflow steps of the main window, in rail order.

``STEPS`` holds one record per step: (key, label, icon name, panel). The key
is the step's name everywhere in the window, the label is marked for
translation and the panel makes the step's form with the window as its one
argument. The panel classes live in the step panel module, which is imported
when a step is first shown.
"""

from qorvane.gui.i18n import N_


class _PanelRef:
    """The panel class of a step, named in the step panel module and looked
    up when the step is first shown."""

    def __init__(self, name):
        self.name = name

    def __call__(self, app):
        from qorvane.gui import panels
        return getattr(panels, self.name)(app)

    def __repr__(self):
        return self.name


# The workflow steps in rail order: (key, label, icon name, panel).
STEPS = (
    ("analysis", N_("Analysis"), "analysis", _PanelRef("AnalysisPanel")),
    ("geometry", N_("Geometry"), "geometry", _PanelRef("GeometryPanel")),
    ("mesh", N_("Mesh"), "mesh", _PanelRef("MeshPanel")),
    ("material", N_("Material"), "material", _PanelRef("MaterialPanel")),
    ("loads", N_("Loads and supports"), "loads", _PanelRef("LoadsPanel")),
    ("solve", N_("Solve"), "solve", _PanelRef("SolvePanel")),
    ("results", N_("Results"), "results", _PanelRef("ResultsPanel")),
)
