"""Pick records and boxes, and picking edges and faces on the part before the feature."""

import types

import numpy as np
import pytest

from qorvane.drawing import ModelMesh
from qorvane.gui import widgets
from qorvane.gui._designprops import _box_of, curve_box, face_box, inside, picks_of
from qorvane.units import UnitSystem
from tests.gui import _designprops_stand_in as S

pytestmark = pytest.mark.usefixtures("_restore_widget_state")



@pytest.fixture(autouse=True)
def design(monkeypatch):
    """The Design module's names the panel uses (stood in where the tree lacks them)."""
    return S.install(monkeypatch)


def square_mesh():
    """A 0.1 m square face (tag 1) of two triangles, its four sides as curves 11-14 and its
    diagonal as curve 15 (inside the face: a seam); a second face (tag 2) beside it."""
    nodes = np.array([[0, 0, 0], [0.1, 0, 0], [0.1, 0.1, 0], [0, 0.1, 0],
                      [0.2, 0, 0], [0.2, 0.1, 0]], dtype=float)
    faces = {1: np.array([[0, 1, 2], [0, 2, 3]]), 2: np.array([[1, 4, 5], [1, 5, 2]])}
    curves = {11: [np.array([0, 1])], 12: [np.array([1, 2])], 13: [np.array([2, 3])],
              14: [np.array([3, 0])], 15: [np.array([0, 2])]}
    return ModelMesh(nodes, curves, faces)


class FakePart:
    """The kernel part's naming and picking as the interfaces describe them."""

    def __init__(self, edges, faces=(), size=0.1):
        self.edges = {e.tag: e for e in edges}
        self.faces = {f.tag: f for f in faces}
        self.size = size

    def pick(self, what, tag):
        e = (self.edges if what == "edges" else self.faces)[tag]
        return {"name": e.name, "at": [0.0, 0.0, 0.0], "box": list(e.box)}

    def edge_named(self, name, near=None):
        found = [e for e in self.edges.values() if e.name == name]
        if not found:
            return None
        if near is None:
            return found[0]
        return min(found, key=lambda e: np.linalg.norm(np.subtract(e.mid, near)))

    face_named = edge_named


def edge(tag, name, mid=(0, 0, 0), box=(0,) * 6):
    return types.SimpleNamespace(tag=tag, name=name, mid=mid, box=box)


# ---- boxes ---------------------------------------------------------------------------------

def test_box_of_an_edge_and_of_a_face():
    P = np.array([[0, 0, 0], [0.1, 0, 0]], dtype=float)
    e = 0.00501
    assert _box_of(P, 0.1, 0.05) == pytest.approx([-e, -e, -e, 0.1 + e, e, e])
    f = 0.00201
    assert _box_of(P, 0.1, 0.02) == pytest.approx([-f, -f, -f, 0.1 + f, f, f])
    assert _box_of(np.array([[1.0, 2.0, 3.0]]), 2.0, 0.05) == pytest.approx(
        [0.9998, 1.9998, 2.9998, 1.0002, 2.0002, 3.0002])
    assert all(type(x) is float for x in _box_of(P, 0.1, 0.05))


@pytest.mark.parametrize("point, result", [((1, 1, 1), True), ((0, 0.5, 0.5), True),
                                           ((1.0000001, 0.5, 0.5), False),
                                           ((0.5, -0.1, 0.5), False)])
def test_inside_is_closed(point, result):
    assert inside([0, 0, 0, 1, 1, 1], np.array([point, (0.5, 0.5, 0.5)])) is result


def test_every_entity_lies_in_its_own_box():
    mm = square_mesh()
    for tag, polys in mm.curves.items():
        assert inside(curve_box(mm, tag), mm.nodes[np.concatenate(polys)])
    for tag, T in mm.faces.items():
        assert inside(face_box(mm, tag), mm.nodes[T.reshape(-1)])


def test_picks_of_mixes_records_and_bare_boxes():
    mm = square_mesh()
    assert picks_of(mm, "edges", [11]) == [curve_box(mm, 11)]
    mm.part = FakePart([edge(11, "E:bottom", box=(1,) * 6)])
    got = picks_of(mm, "edges", [11, 12])
    assert got[0] == {"name": "E:bottom", "at": [0.0, 0.0, 0.0], "box": [1] * 6}
    assert got[1] == curve_box(mm, 12)
    assert picks_of(mm, "anything", [2]) == [face_box(mm, 2)]


# ---- picking in the view -------------------------------------------------------------------

@pytest.fixture
def panel(root):
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    made = []

    def make(*a, **kw):
        ws, p = S.open_panel(root, *a, **kw)
        made.append(ws.parent)
        return ws, p

    yield make
    for w in made:
        w.destroy()


BASE = [S.feature("Block", "box", x=0, y=0, z=0, dx=0.1, dy=0.1, dz=0.1)]


def test_stored_picks_found_by_box_without_a_part(panel):
    mm = square_mesh()
    stored = [curve_box(mm, 13), {"name": "E:top", "box": curve_box(mm, 13)},
              [0.09, -0.01, -0.01, 0.21, 0.01, 0.01], [1, 2, 3], curve_box(mm, 12)]
    ws, p = panel("fillet", feats=BASE, params={"radius": 0.002, "edges": stored},
                  builder=S.ScriptedBuilder(lambda g: mm))
    # by box only, duplicates once, a bad box dropped, an empty box dropped
    assert p.picked == [13, 12]
    assert p.pick_label.cget("text") == "2 edges picked"
    shown = ws.app.viewer.solids[-1]
    assert shown["curves"] == {13: "#E0731F", 12: "#E0731F"} and shown["faces"] is None
    assert shown["title"] == "Pick edges for 'Fillet 1'"
    assert ws._shown_key is None


@pytest.mark.parametrize("box, picked", [
    ([-1, -1, -1, 1, 1, 1], [11, 12, 13, 14]),          # a face's four sides (not its seam)
    ([0, 0, 0, 0.1, 0, 0], [11]),                       # drawn to the edge itself
    ([0.1, 0, 0, 0.1, 0.1, 0], [12]),
])
def test_a_bare_box_picks_every_edge_the_build_rounds_and_ok_keeps_them(panel, box, picked):
    mm = square_mesh()
    ws, p = panel("chamfer", feats=BASE, params={"distance": 0.001, "edges": [box]},
                  builder=S.ScriptedBuilder(lambda g: mm))
    assert p.picked == picked
    p.read(check=True)
    assert p.q["edges"] == [curve_box(mm, t) for t in picked]


def test_a_record_s_box_with_two_curves_picks_the_first(panel):
    mm = square_mesh()
    ws, p = panel("chamfer", feats=BASE, params={"distance": 0.001, "edges": [
        {"name": "E:gone", "box": [-1, -1, -1, 1, 1, 1]}]},
                  builder=S.ScriptedBuilder(lambda g: mm))
    assert p.picked == [11] and p.pick_label.cget("text") == "1 edge picked"


def test_stored_pick_found_by_name_after_a_width_change(panel):
    mm = square_mesh()
    old_box = [-0.001, 0.149, -0.001, 0.151, 0.151, 0.001]     # where the edge was before
    mm.part = FakePart([edge(11, "E:top", mid=(0.05, 0, 0)), edge(13, "E:top",
                                                                  mid=(0.05, 0.1, 0))])
    stored = [{"name": "E:top", "at": [0.05, 0.15, 0.0], "box": old_box}]
    ws, p = panel("fillet", feats=BASE, params={"radius": 0.002, "edges": stored},
                  builder=S.ScriptedBuilder(lambda g: mm))
    assert p.picked == [13]
    p.read(check=False)
    assert p.q["edges"] == [{"name": "E:top", "at": [0.0, 0.0, 0.0], "box": [0] * 6}]


def test_picking_asks_for_the_part_before_the_feature(panel):
    b = S.ScriptedBuilder(lambda g: square_mesh())
    ws, p = panel("shell", feats=BASE + [S.feature("Later", "box")], index=1,
                  builder=b)
    assert [f["name"] for f in b.requests[0]["features"]] == ["Block"]


def test_clicks_toggle_and_clear(panel):
    mm = square_mesh()
    ws, p = panel("shell", feats=BASE, builder=S.ScriptedBuilder(lambda g: mm))
    viewer = ws.app.viewer
    callback, candidates = viewer.picks[-1]
    assert set(candidates) == {"face:1", "face:2"}
    assert candidates["face:1"].shape == (2 + 4, 3)
    callback("face:2")
    assert p.picked == [2] and p.pick_label.cget("text") == "1 face picked"
    callback("face:1", True)
    assert p.picked == [2, 1] and p.pick_label.cget("text") == "2 faces picked"
    assert viewer.solids[-1]["faces"] == {2: "#E0731F", 1: "#E0731F"}
    assert viewer.solids[-1]["title"] == "Pick faces to leave open for 'Shell 1'"
    p.v["name"].set("Walls")
    p.picked_in_view("face:2")
    p.picked_in_view("face:2")
    assert p.picked == [1, 2]
    assert viewer.solids[-1]["title"] == "Pick faces to leave open for 'Walls'"
    p.clear_picks()
    p.clear_picks()
    assert p.picked == [] and p.pick_label.cget("text") == "0 faces picked"
    assert len(viewer.picks) == 7
    p.read(check=True)
    assert p.q["faces"] == []


def test_seams_are_not_offered(panel):
    mm = square_mesh()
    ws, p = panel("fillet", feats=BASE, builder=S.ScriptedBuilder(lambda g: mm))
    _, candidates = ws.app.viewer.picks[-1]
    assert set(candidates) == {"curve:11", "curve:12", "curve:13", "curve:14"}


@pytest.mark.parametrize("result", [None, RuntimeError("no part")])
def test_failed_part_leaves_the_building_text(panel, result):
    ws, p = panel("fillet", feats=BASE, params={"radius": 0.002, "edges": [[0] * 6]},
                  builder=S.ScriptedBuilder(lambda g: result))
    assert p.mesh_before is None
    assert p.pick_label.cget("text") == "Building the part to pick from ..."
    p.read(check=True)
    assert p.q["edges"] == [[0] * 6]   # the stored picks stay until the part is there


def test_late_part_after_the_panel_closed_is_dropped(panel):
    b = S.ScriptedBuilder(lambda g: square_mesh())
    b.hold = True
    ws, p = panel("fillet", feats=BASE, builder=b)
    p.cancel()
    b.answer()
    assert p.mesh_before is None and ws.app.viewer.solids == []


def test_destroyed_count_label_stops_the_redraw(panel):
    mm = square_mesh()
    ws, p = panel("fillet", feats=BASE, builder=S.ScriptedBuilder(lambda g: mm))
    n = len(ws.app.viewer.solids)
    p.pick_label.destroy()
    p.picked_in_view("curve:11")
    assert p.picked == [11] and len(ws.app.viewer.solids) == n


def test_a_refusal_shown_follows_the_picks_and_fields(panel):
    mm = square_mesh()
    ws, p = panel("fillet", feats=BASE, params={"radius": 0.002},
                  builder=S.ScriptedBuilder(lambda g: mm))
    p.ok()
    assert p.msg.cget("text") == "Pick at least one edge"
    p.picked_in_view("curve:11")
    assert p.msg.cget("text") == ""
    p.clear_picks()
    assert p.msg.cget("text") == ""          # no refusal before the next OK
    p.ok()
    p.v["radius"].set("-1")
    p.picked_in_view("curve:12")
    assert p.msg.cget("text") == "Enter a size greater than zero"
    p.clear_picks()
    assert p.msg.cget("text") == "Enter a size greater than zero"
    p.picked_in_view("curve:12")
    p.v["radius"].set("-1")
    p.ok()
    assert p.msg.cget("text") == "Enter a size greater than zero"
    p.v["radius"].set("1.5")
    ws.app.root.fire_last()
    assert p.msg.cget("text") == ""
    assert ws.app.viewer.solids[-1]["curves"] == {12: "#E0731F"}   # still the pick view
