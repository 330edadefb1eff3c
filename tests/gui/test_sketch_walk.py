"""The window's geometry sketch against what the window then meshes: the dashed wind
tunnel shown before a mesh is the enclosure that Generate mesh fills."""

import numpy as np
import pytest
from tkinter import ttk

from tests.gui.test_panels_walk import find, pump_until

pytestmark = pytest.mark.usefixtures("home", "boxes", "_restore_widget_state", "close_figures")


@pytest.mark.parametrize("left_out", [{"suppressed": True}, {"rollback": 1}],
                         ids=["suppressed", "past the rollback bar"])
def test_the_tunnel_sketched_before_the_mesh_is_the_one_meshed(make_app, left_out):
    from qorvane.gui.project import new_project
    app = make_app(splash=False, start_window=False)
    root = app.root
    p = new_project("cfd", 2, blank=True)
    plate = {"name": "Plate", "kind": "rectangle", "op": "add",
             "params": {"x": 0.5, "y": -0.05, "width": 0.3, "height": 0.1}}
    plate.update({k: v for k, v in left_out.items() if k == "suppressed"})
    p["geometry"].update(rollback=left_out.get("rollback"), features=[
        {"name": "Disk", "kind": "disk", "op": "add", "params": {"xc": 0, "yc": 0, "r": 0.05}},
        plate])
    p["geometry"]["didari"]["on"] = True
    p["mesh"].update(element="tri3", size=0.2)
    app.session.replace(p)
    app.show_step("mesh", save=False)
    root.update()
    dashed = [np.column_stack(line.get_data()) for line in app.viewer.ax.get_lines()
              if line.get_linestyle() == "--"]
    assert dashed, "no tunnel outline"
    shown = np.vstack(dashed)
    find(app.form.inner, ttk.Button, "Generate mesh").invoke()
    assert pump_until(root, lambda: app.mesh is not None, 60)
    nodes = np.asarray(app.mesh.nodes)[:, :2]
    assert shown.min(axis=0) == pytest.approx(nodes.min(axis=0), abs=1e-9)
    assert shown.max(axis=0) == pytest.approx(nodes.max(axis=0), abs=1e-9)
