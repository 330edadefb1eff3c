"""The property panel with the real Gmsh: a fillet picked on a block and previewed."""

import math
import time

import numpy as np
import pytest

from qorvane.drawing import mass_properties
from qorvane.geometry import gmsh_command
from qorvane.gui import widgets
from qorvane.units import UnitSystem
from tests.gui import _designprops_stand_in as S

pytestmark = [pytest.mark.skipif(gmsh_command() is None, reason="gmsh is not installed"),
              pytest.mark.usefixtures("_restore_widget_state")]



@pytest.fixture(autouse=True)
def design(monkeypatch):
    """The Design module's names the panel uses (stood in where the tree lacks them)."""
    return S.install(monkeypatch)


def wait(root, ready, seconds=60.0):
    end = time.monotonic() + seconds
    while not ready():
        assert time.monotonic() < end, "the build did not come back"
        root.update()
        time.sleep(0.01)


def top_edges_along_x(mm):
    out = []
    for tag, polys in mm.curves.items():
        P = mm.nodes[np.concatenate(polys)]
        if np.allclose(P[:, 2], 0.01) and np.ptp(P[:, 0]) > 0.039 and np.ptp(P[:, 1]) < 1e-9:
            out.append(tag)
    return sorted(out)


def test_fillet_on_a_block(root):
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    block = S.feature("Block", "box", x=0, y=0, z=0, dx=0.04, dy=0.02, dz=0.01)
    builder = S.GmshBuilder(root, size=0.002)
    ws, p = S.open_panel(root, "fillet", feats=[block], builder=builder, op="modify")
    try:
        wait(root, lambda: p.mesh_before is not None)
        edges = top_edges_along_x(p.mesh_before)
        assert len(edges) == 2
        callback, candidates = ws.app.viewer.picks[-1]
        for tag in edges:
            assert "curve:%d" % tag in candidates
            callback("curve:%d" % tag, False)
        assert p.pick_label.cget("text") == "2 edges picked"
        assert ws.app.viewer.solids[-1]["curves"] == {t: "#E0731F" for t in edges}
        p.v["radius"].set("2")
        ws.app.root.fire_last()            # the timer only copies the form while picking
        assert p.q["radius"] == pytest.approx(0.002)
        assert len(ws.app.viewer.solids) == 3
        p.preview(force=True)
        wait(root, lambda: len(ws.app.viewer.solids) == 4 or p.msg.cget("text"))
        assert p.msg.cget("text") == ""
        volume = mass_properties(ws.app.viewer.solids[-1]["mm"])["volume"] * 1e9
        assert volume == pytest.approx(8000 - 2 * (1 - math.pi / 4) * 2 ** 2 * 40, abs=1.0)
        p.ok()
        (f,) = ws.finished
        assert f["op"] == "modify" and len(f["params"]["edges"]) == 2
        for pick in f["params"]["edges"]:
            box = pick["box"] if isinstance(pick, dict) else pick
            assert len(box) == 6 and box[2] < 0.01 < box[5]
    finally:
        ws.parent.destroy()


def test_a_script_s_fillet_box_over_the_top_edges_opened_and_ok_keeps_all_four(root):
    """The box takes the top face's four edges in the build; the panel shows the four and
    OK stores the four, so editing the radius keeps the part's edges."""
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    block = S.feature("Block", "box", x=0, y=0, z=0, dx=0.04, dy=0.02, dz=0.01)
    box = [-0.001, -0.001, 0.009, 0.041, 0.021, 0.011]
    f = S.feature("Fillet 1", "fillet", radius=0.002, edges=[box])
    f["op"] = "modify"
    builder = S.GmshBuilder(root, size=0.002)
    ws, p = S.open_panel(root, f=f, feats=[block, f], index=1, new=False, builder=builder)
    try:
        wait(root, lambda: p.mesh_before is not None)
        assert p.pick_label.cget("text") == "4 edges picked"
        p.v["radius"].set("1")
        p.ok()
        (done,) = ws.finished
        assert len(done["params"]["edges"]) == 4
        for pick in done["params"]["edges"]:
            b = pick["box"] if isinstance(pick, dict) else pick
            assert b[2] < 0.01 < b[5]
    finally:
        ws.parent.destroy()
