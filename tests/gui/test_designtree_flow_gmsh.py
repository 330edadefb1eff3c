"""A first part made as a user would, with the real Gmsh and the real sketch editor on
the stand-in shell: "Sketch" asks for a plane, the pick opens "Extrusion 1" and its
editor, a rectangle is drawn by events and kept, OK stores the feature; a second
extrusion started on the part's top face gets a reference plane "Plane 1" before it."""

import numpy as np
import pytest

from qorvane import drawing as D
from qorvane import geometry
from qorvane.gui import design

from . import _design_stand_in as S
from ._sketch_app import click, light_mm
from ._tk import pump

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")


class GmshBuilder(S.Builder):
    """Meshes the specification with Gmsh at once (the real builder runs it on a worker)."""

    def get(self, g, callback, fine=False):
        self.asked.append(g)
        try:
            mm = D.model_mesh(D.part_geometry(g), 0.004)
        except Exception as e:     # the builder hands a failed build over as the exception
            mm = e
        callback(mm)


def test_first_part_and_a_plane_on_its_top_face(root, monkeypatch):
    monkeypatch.setattr(design, "PropertyPanel", S.PropertyPanel)
    light_mm(root)
    app = S.make(root, S.project(), GmshBuilder())
    try:
        ws = app.ws
        ws.new_sketch()
        assert ws.mode == "plane"
        assert [b.cget("text") for b in ws.plane_choice.buttons.values()] == [
            "  Top plane (XY)", "  Right plane (YZ)", "  Front plane (XZ)"]
        ws.plane_choice.buttons["XY"].invoke()
        prop = S.PropertyPanel.made[-1]
        assert prop.f["name"] == "Extrusion 1" and ws.mode == "property" and ws.editor is None
        pump(root, 0.1)
        ed = ws.editor
        assert ws.mode == "sketch" and ed is not None
        assert ws.bar.calls[-1] == ("enable_tabs", ["sketch"])
        pump(root, 0.2)
        ws.sketch_tool("rectangle")
        click(ed, (0.0, 0.0))
        click(ed, (0.02, 0.01))
        ws.exit_sketch()
        sk = prop.f["params"]["sketch"]
        assert sum(e["type"] == "line" for e in sk["entities"]) == 4
        assert ws.mode == "property" and ws.editor is None
        prop.ok()
        g = app.project["geometry"]
        assert [f["name"] for f in g["features"]] == ["Extrusion 1"] and app.changes == 1
        xs = [e["x"] for e in sk["entities"] if e["type"] == "point"]
        ys = [e["y"] for e in sk["entities"] if e["type"] == "point"]
        area = (max(xs) - min(xs)) * (max(ys) - min(ys))
        volume = D.mass_properties(D.model_mesh(D.part_geometry(g), 0.004))["volume"]
        assert volume == pytest.approx(area * 0.01, rel=1e-9)

        ws = app.ws                                        # the step was shown anew
        ws.start("extrude")
        assert ws.mode == "plane" and ws.plane_choice.mm is not None
        top = [t for t, (c, n) in ws.plane_choice.flats.items() if n[2] > 0.999]
        assert len(top) == 1 and len(ws.plane_choice.flats) == 6
        pick = app.viewer.pick[0]
        pick(f"face:{top[0]}")
        prop = S.PropertyPanel.made[-1]
        feats = app.project["geometry"]["features"]
        assert [f["name"] for f in feats] == ["Extrusion 1", "Plane 1"]
        np.testing.assert_allclose(feats[1]["params"]["p1"], (0, 0, 0.01), atol=1e-12)
        assert prop.f["name"] == "Extrusion 2" and prop.index == 2
        assert prop.f["params"]["sketch"]["plane"] == "Plane 1"
        assert app.changes == 2
    finally:
        if app.ws.editor is not None:
            app.ws.editor.destroy()
        app.close()
