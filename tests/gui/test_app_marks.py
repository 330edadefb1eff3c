"""What the real window marks and how it fits its texts: the step rail's tick of
Loads and supports, the element box, the Loads table and the tutorial card."""

import pytest

from qorvane.gui import project as P
from tests.gui._appwin import boxes, home, make_app, tkroot  # noqa: F401


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    return a


@pytest.mark.parametrize("analysis, bcs, state", [
    ("static", {"right": {"type": "force", "fx": 0, "fy": -1000, "fz": 0}}, "todo"),
    ("static", {"right": {"type": "force", "fy": -1000},
                "left": {"type": "displacement", "ux": "", "uy": "", "uz": ""}}, "todo"),
    ("static", {"right": {"type": "force", "fy": -1000}, "left": {"type": "fixed"}}, "done"),
    ("static", {"left": {"type": "displacement", "ux": 0.0, "uy": None}}, "done"),
    ("modal", {"left": {"type": "free"}}, "todo"),
    ("thermal", {"left": {"type": "temperature", "t": 100}}, "done"),
])
def test_loads_and_supports_is_done_only_with_a_support(app, analysis, bcs, state):
    if analysis != "static":
        app.set_analysis(analysis, 2, ask=False)
    app.project["geometry"]["source"] = "simple"
    app.show_step("mesh", save=False)
    app.mesher.generate(wait=True)
    assert app.mesh is not None
    app.project["bcs"] = bcs
    assert app.statuses()["loads"] == state
