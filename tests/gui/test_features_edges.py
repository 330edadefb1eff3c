"""The fillet and chamfer dialog on a real coarse Gmsh mesh of a box, with
the recording stand-in window and viewer."""

import os

import numpy as np
import pytest

from qorvane.geometry import find_gmsh
from qorvane.gui import features, panels, widgets
from qorvane.gui.features import EdgeDialog, _chain_length, default_feature
from qorvane.gui.project import new_project
from qorvane.units import UnitSystem
from tests.gui._panel_app import StandInApp

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

BOX = {"name": "box 1", "kind": "box", "op": "add",
       "params": {"x": 0.0, "y": 0.0, "z": 0.0, "dx": 1.0, "dy": 0.2, "dz": 0.1}}


@pytest.mark.parametrize("points, length", [
    ([], 0.0), ([[0, 0, 0]], 0.0), ([[0, 0, 0], [2, 0, 0]], 2.0),
    ([[0, 0, 0], [1, 0, 0], [2, 0, 0]], 2.0),
    ([[i * 0.1, 0, 0] for i in range(11)], 1.0),
    ([[np.cos(t), np.sin(t), 0] for t in np.linspace(0, 2 * np.pi, 13)[:-1]],
     12 * 2 * np.sin(np.pi / 12))])
def test_chain_length(points, length):
    # One or two steps are an open edge, not a closed loop counted twice.
    assert _chain_length(np.array(points, dtype=float).reshape(-1, 3)) == pytest.approx(length)


@pytest.fixture
def app(root, monkeypatch):
    if find_gmsh() is None:
        pytest.skip("no Gmsh")
    monkeypatch.setattr(EdgeDialog, "wait_window", lambda self, w=None: None)
    a = StandInApp(root, new_project("static", 3))
    a.project["geometry"].update(source="build", features=[dict(BOX)])
    yield a
    a.close()


def opened(app, f, index=1):
    d = EdgeDialog(app, f, index)
    d.load_edges()
    return d


def pick_calls(app):
    return [c for c in app.viewer.calls if c[0] == "set_pick"]


def test_box_edges_listed_picked_and_stored(app):
    widgets.set_units(UnitSystem.preset("mm"))
    f = default_feature("fillet", "modify", 3, 1, app.project["geometry"]["features"])
    d = opened(app, f)
    assert d.size.get() == "2" and d.rows == ["edge_%d" % i for i in range(1, 13)]
    lengths = sorted(float(d.list.get(i).split()[1]) for i in range(12))
    assert lengths == [100.0] * 4 + [200.0] * 4 + [1000.0] * 4
    assert pick_calls(app)[-1][1][0] == d.picked
    assert set(pick_calls(app)[-1][1][1]) == set(d.rows)
    d.list.selection_set(0)
    d.picked(d.rows[3], True)
    d.picked(d.rows[0], True)
    assert d.selected() == [d.rows[3]]
    d.picked(d.rows[5], False)
    d.picked(d.rows[7], True)
    d.picked("face_1", False)
    assert d.selected() == [d.rows[5], d.rows[7]]
    mesh_call = [c for c in app.viewer.calls if c[0] == "mesh"][-1]
    assert mesh_call[2] == {"highlight": [d.rows[5], d.rows[7]],
                            "title": "Pick edges for 'fillet 2'"}
    folder = d._folder
    assert os.path.isdir(folder) and os.path.basename(folder).startswith("qoredges_")
    d.size.set("5")
    d.ok()
    assert not os.path.exists(folder) and pick_calls(app)[-1][1] == (None,)
    q = d.result["params"]
    assert q["radius"] == pytest.approx(0.005) and d.result["op"] == "modify"
    nodes = np.asarray(d.mesh.nodes)
    for name, box in zip((d.rows[5], d.rows[7]), q["edges"]):
        P = nodes[np.asarray(d.mesh.node_set(name))]
        ends = P[[0, -1]]
        assert np.all(ends >= np.array(box[:3])) and np.all(ends <= np.array(box[3:]))
    # Reopened, the stored boxes pick the same edges, in either stored form.
    rec = dict(d.result)
    rec["params"] = dict(q, edges=[q["edges"][0], {"box": q["edges"][1], "face": 3}])
    again = opened(app, rec)
    assert again.selected() == [d.rows[5], d.rows[7]]
    again.cancel()
    assert again.result is None


@pytest.mark.parametrize("size, select, error", [
    ("abc", True, "Enter a size greater than zero"), ("0", True, "Enter a size greater than zero"),
    ("-1", True, "Enter a size greater than zero"), ("1", False, "Pick at least one edge")])
def test_ok_refusals(app, size, select, error):
    f = default_feature("chamfer", "modify", 3, 1, app.project["geometry"]["features"])
    d = opened(app, f)
    d.size.set(size)
    if select:
        d.list.selection_set(0)
    d.ok()
    assert str(d.err.cget("text")) == error and d.result is None
    d.size.set("1")
    d.list.selection_set(0)
    f["op"] = "other"
    d.ok()
    q = d.result["params"]
    assert q["distance"] == 1.0 and "radius" not in q and d.result["op"] == "modify"


def test_build_failure_is_shown(app):
    d = opened(app, default_feature("fillet", "modify", 3, 0, []), index=0)
    assert str(d.err.cget("text")).startswith("Could not build the shape: ")
    assert d.mesh is None and d.rows == [] and pick_calls(app) == []
    d.list.selection_set(0)
    d.ok()
    assert str(d.err.cget("text")) == "Pick at least one edge"
    d.cancel()
    assert d._folder is None


def test_step_changed_while_the_dialog_is_open(app, monkeypatch):
    panel = app.show_step("geometry")

    def meanwhile(self, w=None):
        self.load_edges()
        self.list.selection_set(2)
        app.show_step("mesh")
        self.ok()
    monkeypatch.setattr(EdgeDialog, "wait_window", meanwhile)
    panel.add_feature("fillet", "modify")
    feats = app.project["geometry"]["features"]
    assert [f["kind"] for f in feats] == ["box", "fillet"] and app.count("changed") == 1
    assert isinstance(app.panel, panels.MeshPanel)
    # Shown again on the Geometry step, the fillet is listed in the Design
    # workspace's tree and can be changed.
    panel = app.show_step("geometry")

    def edit_meanwhile(self, w=None):
        self.load_edges()
        self.list.selection_set(4)
        app.show_step("geometry")
        self.ok()
    monkeypatch.setattr(EdgeDialog, "wait_window", edit_meanwhile)
    panel._edit_index = 1
    panel.edit_shape()
    # The stored edge comes back selected; the edit adds another.
    assert len(app.project["geometry"]["features"][1]["params"]["edges"]) == 2
    assert app.count("changed") == 2 and app.panel is not panel
    rows = app.panel.ws.tree.get_children("part")
    assert [r for r in rows if r.startswith("f:")] == ["f:0", "f:1"]


@pytest.mark.parametrize("meanwhile", ["loads", "none"])
def test_the_dialog_closed_ends_only_its_own_picking(app, meanwhile):
    # the dialog leaves the window usable: a step shown meanwhile picks in the view, and
    # the dialog's Cancel turned that picking off (clicks on the model did nothing there)
    d = opened(app, default_feature("fillet", "modify", 3, 1,
                                    app.project["geometry"]["features"]))
    assert app.viewer.pick == d.picked
    if meanwhile == "loads":
        def loads_picked(name, additive):
            pass
        app.viewer.set_pick(loads_picked, {})
    d.cancel()
    assert app.viewer.pick is (loads_picked if meanwhile == "loads" else None)


@pytest.mark.parametrize("kind", ["fillet", "chamfer"])
def test_dispatch_opens_the_edge_dialog(app, monkeypatch, kind):
    seen = []
    monkeypatch.setattr(EdgeDialog, "wait_window",
                        lambda self, w=None: (seen.append(type(self)), self.cancel()))
    f = default_feature(kind, "modify", 3, 1, [])
    assert features.edit(app, f, 1) is None and seen == [EdgeDialog]
    # closed before its edges were listed, it never picked: the view picks nothing still
    assert app.viewer.pick is None



def _scaled(solid, k):
    return dict(solid, params={key: v * k for key, v in solid["params"].items()})


PLATE = {"name": "plate", "kind": "box", "op": "add",
         "params": {"x": 0.0, "y": 0.0, "z": 0.0, "dx": 1.0, "dy": 0.5, "dz": 0.02}}
DISC = {"name": "disc", "kind": "cylinder", "op": "add",
        "params": {"x": 0.0, "y": 0.0, "z": 0.0, "ax": 0.0, "ay": 0.0, "az": 0.01, "r": 0.1}}


@pytest.mark.parametrize("shape, k", [("plate", 1.0), ("disc", 1.0), ("plate", 5e-4)])
def test_one_edge_picked_on_a_thin_part_rounds_that_edge_alone(app, shape, k):
    # the box grew by 5 % of the edge's length on every side: on a plate 20 mm thick and
    # 1 m long the top edge's box held the bottom edge below it and the two end edges, on a
    # disc the top circle's box held the bottom circle; the mesh rounded them all and the
    # dialog opened again showed them all picked (a plate of 0.5 mm: its box still holds
    # the edge Gmsh's box of it is larger than)
    from qorvane.gui import _meshbuild

    widgets.set_units(UnitSystem.preset("mm"))
    solid = _scaled(PLATE if shape == "plate" else DISC, k)
    app.project["geometry"]["features"] = [dict(solid)]
    d = opened(app, default_feature("fillet", "modify", 3, 1, [dict(solid)]))
    nodes = np.asarray(d.mesh.nodes) / k

    def wanted(P):
        if shape == "plate":   # the top edge along x at y = 0
            return np.allclose(P[:, 1:], [0, 0.02]) and np.ptp(P[:, 0]) > 0.99
        return np.allclose(P[:, 2], 0.01) and np.allclose(np.hypot(P[:, 0], P[:, 1]), 0.1)

    rows = [i for i, n in enumerate(d.rows)
            if wanted(nodes[np.asarray(d.mesh.node_set(n), dtype=np.int64)])]
    assert len(rows) == 1
    d.list.selection_set(rows[0])
    rho = 0.005
    d.size.set(repr(rho * k * 1000))    # shown in millimetres
    d.ok()
    f = d.result
    assert len(f["params"]["edges"]) == 1 and f["params"]["radius"] == pytest.approx(rho * k)
    again = opened(app, f)
    assert again.list.curselection() == (rows[0],)
    again.cancel()
    spandrel = rho * rho * (1 - np.pi / 4)
    if shape == "plate":
        full, cut = 1.0 * 0.5 * 0.02, 1.0 * spandrel
    else:
        # Pappus: the spandrel's centroid lies 0.2234 rho inside the circle
        full = np.pi * 0.1 ** 2 * 0.01
        cut = 2 * np.pi * (0.1 - rho * (1 - 1 / (6 * (1 - np.pi / 4)))) * spandrel
    app.project["geometry"]["features"].append(f)
    geo, _names = _meshbuild.geometry_from_project(app.project, all_faces=False)
    assert geo.measure() == pytest.approx((full - cut) * k ** 3, rel=1e-6)
