"""The plane choice on the real viewer: a box shown, its flat faces pickable as areas of
the shown part, and a click on the top face's middle making a reference plane on it."""

import numpy as np
import pytest

from qorvane.gui import design
from qorvane.gui.viewer import Viewer
from qorvane.gui.widgets import PAL, make_palette

from . import _design_stand_in as S


@pytest.fixture(autouse=True)
def matplotlib_view(monkeypatch):
    """Matplotlib draws these views: real OpenGL contexts run only in the tests that
    run alone (test_glpane_glx.py), since many of them at once can crash llvmpipe."""
    monkeypatch.setenv("QORVANE_RENDERER", "matplotlib")


@pytest.fixture(scope="module")
def root(private_root):
    """The module's root on this process's own X server: OpenGL views of many
    test processes on the shared display can fail under load."""
    return private_root


pytestmark = pytest.mark.usefixtures("close_figures")


def test_faces_of_the_shown_part_become_pick_areas(root, monkeypatch):
    monkeypatch.setattr(design, "PropertyPanel", S.PropertyPanel)
    PAL.clear()
    PAL.update(make_palette("light"))
    app = S.make(root, S.project([{"name": "A", "kind": "extrude", "op": "add",
                                   "params": {"sketch": {"plane": "XY", "entities": []}}}]),
                 S.Builder(S.box_mesh(hi=(0.02, 0.02, 0.01))))
    try:
        v = Viewer(app.stage_body, view={})
        v.place(x=0, y=0, relwidth=1, relheight=1)
        app.viewer = v
        root.update()
        got = []
        app.ws.choose_plane(got.append)
        tris, tags = v._areas
        assert tags.count("plane:XY") == 2 and sorted(set(tags)) == sorted(
            ["plane:XY", "plane:YZ", "plane:XZ"] + [f"face:{t}" for t in range(1, 7)])
        assert tags.count("face:2") == 2
        v.view_preset("top")
        root.update()
        centre = v.canvas.get_tk_widget()
        w, h = centre.winfo_width(), centre.winfo_height()
        name = v.pick_at(w / 2, h / 2)
        assert name == "face:2"
        v.pick(name, False)
        assert got == ["Plane 1"] and app.ws.feats[1]["name"] == "Plane 1"
        np.testing.assert_allclose(app.ws.feats[1]["params"]["p1"], (0, 0, 0.01))
    finally:
        app.close()
