"""Colours of the sketch editor's dimensions: a redundant one stays marked
while it is selected or under the pointer."""

import pytest

from qorvane import sketch
from qorvane.gui import planesketch as ps
from tests.gui._sketch_app import App, light_mm, pump


@pytest.fixture
def over(private_root):  # noqa: F811
    """An editor on a rectangle whose bottom line carries a second width,
    switched from driven to driving: the sketch is over defined."""
    root = private_root
    light_mm(root)
    root.geometry("1000x700+0+0")
    sk = sketch.new()
    sketch.rectangle(sk, 0, 0, 0.1, 0.05)
    ed = ps.SketchEditor(root, App(root), sk)
    ed.pack(fill="both", expand=True)
    pump(root, 4)
    lines = [e["id"] for e in ed.sk["entities"] if e["type"] == "line"]
    ed.place_dimension([lines[0]], (0.05, -0.01), edit=False)
    d = ed.place_dimension([lines[2]], (0.05, 0.06), edit=False)
    assert d["driven"]

    def undrive():
        d.pop("driven")
    ed.change(undrive)
    assert ed.status["status"] == "over defined"
    assert ("dimension", 1) in ed.status["redundant"]
    yield ed, d
    ed.destroy()
    root.update()


@pytest.mark.parametrize("state", ["plain", "selected", "hovered"])
def test_a_redundant_dimension_is_drawn_over_in_every_state(over, state):
    ed, d = over
    tag = "dim:" + d["id"]
    if state == "selected":
        ed.selection = [tag]
    elif state == "hovered":
        ed.hover = tag
    ed.redraw()
    assert ed._dim_colour(d) == ed.col["over"]
    # the other width, neither redundant nor selected, keeps its own colour
    first = ed.sk["dims"][0]
    assert ed._dim_colour(first) == ed.col["dim"]
