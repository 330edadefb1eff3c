"""The Mesh step and a script's Study.mesh make the same mesh of a size typed in the
window's display units."""

import copy

import numpy as np
import pytest

from qorvane import geometry
from qorvane.gui import widgets
from qorvane.study import Study, mm
from qorvane.units import UnitSystem

pytestmark = [pytest.mark.skipif(geometry.find_gmsh() is None, reason="no gmsh program"),
              pytest.mark.usefixtures("_restore_widget_state", "home", "boxes")]


@pytest.mark.parametrize("preset, typed, metres, element", [
    ("mm", "5", 0.005, "tet10"),
    ("us", "0.2", 0.2 * 0.0254, "tet10"),
    ("us", "0.2", 0.2 * 0.0254, "hex8"),
])
def test_a_size_typed_in_display_units_meshes_as_the_script(make_app, preset, typed, metres,
                                                            element):
    s = Study("static", "Plate")
    s.box(0, 0, 0, 100 * mm, 40 * mm, 10 * mm)
    s.cylinder(50 * mm, 20 * mm, 0, 8 * mm, 10 * mm, cut=True)
    s.project["mesh"]["element"] = element
    app = make_app()
    app.load_project(copy.deepcopy(s.project), None)
    widgets.set_units(UnitSystem.preset(preset))
    app.go_step("mesh")
    app.root.update()
    app.panel.size.set(typed)
    app.generate_mesh(wait=True)
    window = app.mesh
    assert app.project["mesh"]["size"] == pytest.approx(metres, rel=1e-15)
    script = s.mesh(metres)
    assert window.element == script.element == element
    assert sorted(window.sets) == sorted(script.sets)
    assert np.array_equal(window.nodes, script.nodes)
