"""The workflow steps of the main window, in rail order.

``STEPS`` holds one record per step: (key, label, icon name, panel class).
The key, label and icon are those of ``STEP_NAMES``; the panel class makes
the step's form with the window as its one argument.
"""

from qorvane.gui import panels
from qorvane.gui._stepnames import STEP_NAMES

# The panel class of each step, by step key.
_PANELS = {
    "analysis": panels.AnalysisPanel,
    "geometry": panels.GeometryPanel,
    "mesh": panels.MeshPanel,
    "material": panels.MaterialPanel,
    "loads": panels.LoadsPanel,
    "solve": panels.SolvePanel,
    "results": panels.ResultsPanel,
}

# The workflow steps in rail order: (key, label, icon name, panel class).
STEPS = tuple(name + (_PANELS[name[0]],) for name in STEP_NAMES)
