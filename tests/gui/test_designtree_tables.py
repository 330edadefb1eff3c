"""The feature-list functions of the Design workspace, without Tk: icons, references and
renames, uids, new-feature defaults, summaries, sketch states, plane squares, flat faces
of meshes made by hand and sketch polylines."""

import copy
import math
import re

import numpy as np
import pytest

from qorvane import sketch, sketch_settle
from qorvane.drawing import ModelMesh
from qorvane.geostore import WHOLE_BODY, body_names
from qorvane.gui import _designtree as T
from qorvane.gui import design as D
from qorvane.gui import widgets
from qorvane.units import SI, UnitSystem


@pytest.fixture
def mm_units():
    widgets.set_units(UnitSystem.preset("mm"))
    yield
    widgets.set_units(SI)


def feat(name, kind, op="add", **params):
    return {"name": name, "kind": kind, "op": op, "params": params}


# ---- icons, modes, planes

@pytest.mark.parametrize("f, icon", [
    ({"kind": "extrude", "op": "cut"}, "extrude_cut"),
    ({"kind": "loft", "op": "cut"}, "loft_cut"),
    ({"kind": "revolve"}, "revolve"),
    ({"kind": "sweep", "op": "add"}, "sweep"),
    ({"kind": "cad", "op": "cut"}, "import"),
    ({"kind": "stl"}, "import"),
    ({"kind": "box"}, "geometry"),
    ({"kind": "hole", "op": "cut"}, "hole"),
    ({"kind": "rib", "op": "cut"}, "rib"),
    ({"kind": "mirror"}, "mirror"),
])
def test_feature_icon(f, icon):
    assert D.feature_icon(f) == icon


@pytest.mark.parametrize("p, expect", [
    ({"dim": 3, "geometry": {"source": "build"}}, True),
    ({"dim": 2, "geometry": {"source": "build"}}, False),
    ({"dim": 3, "geometry": {"source": "cad"}}, False),
    ({"dim": 3, "geometry": {}}, False),
    ({"dim": 3, "geometry": {"source": "build", "extrude": {"on": True}}}, False),
])
def test_design_mode(p, expect):
    assert D.design_mode(p) is expect


def test_planes_before_and_labels():
    feats = [feat("Plane 1", "plane"), feat("E", "extrude", sketch=sketch.new()),
             feat("Plane 2", "plane")]
    assert D.planes_before([], None) == ["XY", "YZ", "XZ"]
    assert D.planes_before(feats, 0) == ["XY", "YZ", "XZ"]
    assert D.planes_before(feats, 2) == ["XY", "YZ", "XZ", "Plane 1"]
    assert D.planes_before(feats, None)[-1] == "Plane 2"
    assert [D.plane_label(n) for n in ("XY", "YZ", "XZ", "Plane 1")] == [
        "Top plane (XY)", "Right plane (YZ)", "Front plane (XZ)", "Plane 1"]


def test_sources_skip_reference_copy_modify_and_imports():
    feats = [feat("A", "extrude"), feat("P", "plane"), feat("F", "fillet"),
             feat("M", "mirror"), feat("C", "cad"), feat("S", "split", suppressed=True),
             {"kind": "revolve"}]
    assert D.sources(feats, "pattern_linear") == ["A", "S", ""]
    assert D.sources([], "mirror") == [WHOLE_BODY]
    assert D.sources([], "pattern_circular") == []


# ---- references, renames, uids

def referring():
    """Features naming "Plane 1" in every place a reference can sit, and one that does not."""
    return [
        feat("Plane 1", "plane", base="XY"),
        feat("Sweep", "sweep", sketch=sketch.new("Plane 1"), path=sketch.new("XY")),
        feat("Loft", "loft", sections=[sketch.new("Plane 1"), sketch.new("Plane 1", 0.02)]),
        feat("Plane 2", "plane", base="Plane 1"),
        feat("Pattern", "pattern_linear", source="Plane 1"),
        feat("Circle", "pattern_circular", axis_ref="Plane 1"),
        feat("Draft", "draft", plane="Plane 1"),
        feat("Coil", "coil", plane="Plane 1"),
        feat("Split", "split", plane="Plane 1", body="Body 1"),
        feat("Mirror", "mirror", plane="YZ"),
        {"name": "Bare", "kind": "axis"},
    ]


def test_uses_and_rename_uses_agree():
    feats = referring()
    users = [f["name"] for f in feats if T._uses(f, "Plane 1")]
    assert users == ["Sweep", "Loft", "Plane 2", "Pattern", "Circle", "Draft", "Coil", "Split"]
    before = copy.deepcopy(feats)
    D._rename_uses(feats, "Plane 1", "Datum")
    changed = [a["name"] for a, b in zip(feats, before) if a != b]
    assert changed == users
    assert not any(T._uses(f, "Plane 1") for f in feats)
    assert [s["plane"] for s in feats[2]["params"]["sections"]] == ["Datum", "Datum"]
    assert feats[1]["params"]["path"]["plane"] == "XY"
    assert feats[0]["name"] == "Plane 1"          # the caller renames the feature itself
    assert "params" not in feats[-1]


@pytest.mark.parametrize("old, new", [("", "X"), (None, "X"), ("Plane 1", "Plane 1")])
def test_rename_uses_without_a_change(old, new):
    feats = referring()
    before = copy.deepcopy(feats)
    D._rename_uses(feats, old, new)
    assert feats == before


def test_uids():
    feats = [{"name": "Boss", "kind": "extrude"}, {"name": "", "kind": "box", "uid": ""},
             {"kind": "sphere"}, {"name": "Kept", "kind": "box", "uid": "F000001"}]
    assert D.stamp_uids(feats) is True
    assert [f["uid"] for f in feats] == ["Boss", "box", "sphere", "F000001"]
    assert D.stamp_uids(feats) is False
    assert D.stamp_uids([]) is False
    uid = T._new_uid(feats)
    assert re.fullmatch(r"F[0-9a-f]{6}", uid)


def test_new_uid_draws_again_on_a_taken_value(monkeypatch):
    draws = iter([b"\x00\x00\x01", b"\x00\x00\x01", b"\xab\xcd\xef"])
    monkeypatch.setattr(T.secrets, "token_bytes", lambda n: next(draws))
    assert T._new_uid([{"uid": "F000001"}]) == "Fabcdef"


# ---- new features

PLANE_DEFAULTS = {
    "extrude": ["sketch", "depth", "mode", "reverse", "draft"],
    "revolve": ["sketch", "axis", "angle", "u1", "v1", "u2", "v2"],
    "sweep": ["sketch", "path"],
    "loft": ["sections", "ruled"],
    "rib": ["sketch", "thickness", "depth", "side", "reverse"],
    "hole": ["sketch", "type", "size", "fit", "end", "depth", "reverse"],
    "fillet": ["radius", "edges"],
    "chamfer": ["distance", "edges"],
    "shell": ["thickness", "outward", "faces"],
    "pattern_linear": ["source", "dx", "dy", "dz", "spacing", "count"],
    "pattern_circular": ["source", "x", "y", "z", "ax", "ay", "az", "count", "angle"],
    "mirror": ["source", "plane", "offset"],
    "plane": ["how", "base", "distance", "axis", "angle", "p1", "p2", "p3"],
    "axis": ["p1", "p2"],
    "draft": ["angle", "plane", "offset", "reverse", "faces"],
    "thread": ["faces", "size", "length", "from_end", "modelled"],
    "coil": ["plane", "x", "y", "offset", "radius", "pitch", "turns", "section", "shape",
             "reverse"],
    "combine": ["target", "tools", "operation", "keep"],
    "split": ["body", "plane", "offset", "new_name"],
    "move": ["body", "dx", "dy", "dz", "angle", "x", "y", "z", "ax", "ay", "az", "copy",
             "new_name"],
}


def test_every_kind_has_its_keys_in_order_and_the_record_shape():
    assert list(PLANE_DEFAULTS) == list(D.KIND_LABEL)
    for kind, keys in PLANE_DEFAULTS.items():
        f = D.new_feature(kind, "add", [], None)
        assert list(f) == ["name", "kind", "op", "params", "uid"], kind
        assert list(f["params"]) == keys, kind
        assert f["name"] == D.KIND_LABEL[kind] + " 1"
        for k, v in f["params"].items():
            if isinstance(v, (int, float)) and not isinstance(v, bool):
                assert type(v) is (int if k == "count" else float), (kind, k)


def test_values_of_a_few_kinds():
    e = D.new_feature("extrude", "add", [], "")
    assert e["params"] == {"sketch": {"plane": "XY", "offset": 0.0, "entities": []},
                           "depth": 0.01, "mode": "blind", "reverse": False, "draft": 0.0}
    assert D.new_feature("extrude", "cut", [], "XZ")["params"]["mode"] == "through"
    loft = D.new_feature("loft", "add", [], "YZ")["params"]["sections"]
    assert [(s["plane"], s["offset"]) for s in loft] == [("YZ", 0.0), ("YZ", 0.02)]
    pl = D.new_feature("plane", "ref", [], "Plane 1")["params"]
    assert pl["base"] == "Plane 1" and pl["p2"] == [0.01, 0.0, 0.0]
    assert D.new_feature("pattern_circular", "pattern", [], None)["params"]["count"] == 4


@pytest.mark.parametrize("plane, path", [(None, "XZ"), ("XY", "XZ"), ("XZ", "XY"),
                                         ("YZ", "XY"), ("Plane 1", "XY")])
def test_sweep_path_crosses_the_profile(plane, path):
    q = D.new_feature("sweep", "add", [], plane)["params"]
    assert q["sketch"]["plane"] == (plane or "XY") and q["path"]["plane"] == path


@pytest.mark.parametrize("kind, key, value", [
    ("draft", "plane", "XY"), ("coil", "plane", "Plane 1"), ("split", "plane", "Plane 1")])
def test_plane_feature_chosen(kind, key, value):
    assert D.new_feature(kind, "x", [], "Plane 1")["params"][key] == value


def test_names_take_the_lowest_free_number():
    feats = [feat("Extrusion 1", "extrude", sketch=sketch.new()),
             feat("Extrusion 3", "extrude", sketch=sketch.new())]
    assert D.new_feature("extrude", "add", feats, None)["name"] == "Extrusion 2"
    other = [feat("Fillet 1", "extrude", sketch=sketch.new())]
    assert D.new_feature("fillet", "modify", other, None)["name"] == "Fillet 2"


def test_sources_and_bodies_of_the_features_before():
    assert D.new_feature("pattern_linear", "pattern", [], None)["params"]["source"] == ""
    empty = {k: D.new_feature(k, "body", [], None)["params"] for k in ("combine", "split", "move")}
    assert (empty["combine"]["target"], empty["combine"]["tools"]) == ("", [])
    assert empty["split"]["body"] == "" and empty["move"]["body"] == ""
    assert D.new_feature("mirror", "pattern", [], None)["params"]["source"] == WHOLE_BODY
    feats = [feat("A", "extrude", sketch=sketch.new()), feat("B", "revolve", sketch=sketch.new()),
             feat("P", "plane")]
    assert D.new_feature("pattern_linear", "pattern", feats, None)["params"]["source"] == "B"
    bodies = body_names(feats)
    c = D.new_feature("combine", "body", feats, None)["params"]
    assert c["target"] == bodies[0]
    assert c["tools"] == ([bodies[1]] if len(bodies) > 1 else [])
    assert D.new_feature("move", "body", feats, None)["params"]["body"] == bodies[-1]


def test_two_calls_share_nothing():
    feats = [feat("A", "extrude", sketch=sketch.new())]
    before = copy.deepcopy(feats)
    a = D.new_feature("loft", "add", feats, None)
    b = D.new_feature("loft", "add", feats, None)
    assert a["name"] == b["name"] and a["params"] == b["params"]
    assert a["params"]["sections"] is not b["params"]["sections"]
    assert a["params"]["sections"][0] is not b["params"]["sections"][0]
    assert feats == before


def test_unknown_kind_is_refused():
    with pytest.raises(KeyError):
        D.new_feature("box", "add", [], None)


# ---- summaries and sketch states

def hole_sketch():
    return {"plane": "XY", "entities": [
        {"id": "p1", "type": "point", "x": 0, "y": 0},
        {"id": "p2", "type": "point", "x": 0.01, "y": 0},
        {"id": "p3", "type": "point", "x": 0.02, "y": 0, "construction": True},
        {"id": "l1", "type": "line", "p1": "p1", "p2": "p2"}]}


@pytest.mark.parametrize("kind, params, text", [
    ("extrude", {"mode": "through", "draft": 5}, "through all"),
    ("extrude", {"depth": 0.02}, "20 mm"),
    ("extrude", {"depth": 0.02, "draft": 0}, "20 mm"),
    ("extrude", {"depth": 0.02, "draft": 2.5}, "20 mm, draft 2.5°"),
    ("revolve", {}, "360 degrees"),
    ("hole", {"sketch": hole_sketch()}, "2 × M6 Drilled"),
    ("hole", {"sketch": hole_sketch(), "type": "csk", "size": "M8"}, "2 × M8 Countersunk"),
    ("hole", {}, ""),
    ("fillet", {"radius": 0.001, "edges": [1, 2, 3]}, "1 mm, 3 edges"),
    ("chamfer", {"distance": 0.0015, "radius": 9}, "1.5 mm, 0 edges"),
    ("shell", {"thickness": 0.002, "faces": [1]}, "walls 2 mm, 1 faces open"),
    ("rib", {"thickness": 0.002, "depth": 0.01}, "2 mm thick, 10 mm deep"),
    ("loft", {"sections": [{}, {}, {}]}, "3 sections"),
    ("mirror", {}, "of '(whole body)'"),
    ("pattern_linear", {"source": "Boss"}, "of 'Boss'"),
    ("plane", {}, "Offset from a plane"),
    ("plane", {"how": "points"}, "Through three points"),
    ("plane", {"how": "odd"}, ""),
    ("draft", {"angle": 3.0, "faces": [1, 2]}, "3°, 2 faces"),
    ("thread", {}, "automatic size, cosmetic"),
    ("thread", {"size": "M8", "modelled": True}, "M8, modelled"),
    ("thread", {"size": 8}, ""),
    ("coil", {"turns": 5.0, "pitch": 0.004}, "5 turns, pitch 4 mm"),
    ("combine", {"operation": "cut", "target": "Body 1"}, "cut: Body 1 ← "),
    ("combine", {"target": "Body 1", "tools": ["Boss", "Rib 2"]}, "join: Body 1 ← Boss, Rib 2"),
    ("combine", {"tools": [1]}, ""),
    ("split", {"body": "Body 1"}, "'Body 1' by Top plane (XY)"),
    ("move", {"body": "Body 1", "copy": True}, "copy of 'Body 1'"),
    ("move", {"body": "Body 1"}, "'Body 1'"),
    ("extrude", {"depth": [1]}, ""),
    ("sweep", {}, ""), ("axis", {}, ""), ("sketch", {}, ""), ("box", {}, ""),
])
def test_summary(mm_units, kind, params, text):
    f = {"kind": kind, "params": params, "suppressed": True}
    assert D.summary(f) == text


def test_summary_without_kind_is_the_callers_error():
    with pytest.raises(KeyError):
        D.summary({"params": {}})


def test_sketch_status_keeps_the_sketch(monkeypatch):
    sq = {"plane": "XY", "entities": [{"id": "r1", "type": "rectangle", "x": 0, "y": 0,
                                       "w": 0.02, "h": 0.01}]}
    point = {"plane": "XY", "entities": [{"id": "p1", "type": "point", "x": 0.0, "y": 0.0}]}
    texts = {"plane": "XY", "entities": [{"id": "t1", "type": "text", "text": "A"}]}
    for sk in (sq, point, texts):
        before = copy.deepcopy(sk)
        st = D.sketch_status(sk)
        assert st in D._STATUS
        assert sk == before
    assert D.sketch_status({"plane": "XY", "entities": []}) == "empty"
    assert D.sketch_status(texts) == "empty"
    assert D.sketch_status(point) == "under defined"
    assert D.sketch_status(sq) == "under defined"

    def failing(sk, drag=None):
        sk["entities"].clear()
        raise ArithmeticError("no convergence")

    monkeypatch.setattr(sketch_settle, "solve", failing)
    before = copy.deepcopy(point)
    assert D.sketch_status(point) == "not solved"
    assert point == before


# ---- frames, squares, polylines

def test_frame_of():
    feats = [feat("A", "extrude", sketch=sketch.new()), feat("B", "box"), feat("C", "box"),
             feat("Datum", "plane", how="offset", base="XY", distance=0.01)]
    assert D._frame_of(feats, "XY")["n"] == [0.0, 0.0, 1.0]
    assert D._frame_of(feats, "Datum", 4)["origin"] == [0.0, 0.0, 0.01]
    assert D._frame_of(feats, "Datum") is not None
    assert D._frame_of(feats, "Datum", 3) is None
    assert D._frame_of(feats, "Nothing") is None
    bad = [feat("Bad", "plane", how="points", p1=[0, 0, 0], p2=[1, 0, 0], p3=[2, 0, 0])]
    assert D._frame_of(bad, "Bad") is None


def test_plane_square_drops_the_centre_onto_the_plane():
    sq = D.plane_square(D._frame_of([], "XY"), (1, 2, 3), 0.5)
    np.testing.assert_allclose(sq, [(0.5, 1.5, 0), (1.5, 1.5, 0), (1.5, 2.5, 0), (0.5, 2.5, 0)])


def mixed_sketch(plane="XY"):
    return {"plane": plane, "entities": [
        {"id": "c", "type": "point", "x": 0.0, "y": 0.0},
        {"id": "a", "type": "point", "x": 0.01, "y": 0.0},
        {"id": "b", "type": "point", "x": -0.01, "y": 0.0},
        {"id": "k1", "type": "circle", "c": "c", "r": 0.005},
        {"id": "k2", "type": "arc", "c": "c", "p1": "a", "p2": "b"},
        {"id": "l1", "type": "line", "p1": "a", "p2": "b"},
        {"id": "l2", "type": "line", "p1": "a", "p2": "c", "construction": True},
        {"id": "t1", "type": "text", "text": "A", "x": 0, "y": 0},
    ]}


def test_sketch_polylines_counts_and_planes():
    sk = mixed_sketch()
    before = copy.deepcopy(sk)
    lines = D.sketch_polylines([], sk, None)
    assert [len(p) for p in lines] == [96, 26, 2]
    assert sk == before
    np.testing.assert_allclose(lines[2], [(0.01, 0, 0), (-0.01, 0, 0)])
    feats = [feat("E", "extrude", sketch=sketch.new()),
             feat("Datum", "plane", how="offset", base="XY", distance=0.02)]
    on_datum = mixed_sketch("Datum")
    got = D.sketch_polylines(feats, on_datum, 2)
    assert len(got) == 3 and np.allclose(got[2][:, 2], 0.02)
    assert "frame" not in on_datum
    assert D.sketch_polylines(feats, on_datum, 1) == []
    no_plane = mixed_sketch()
    del no_plane["plane"]
    assert np.allclose(D.sketch_polylines([], no_plane, None)[2][:, 2], 0.0)
    broken = {"plane": "XY", "entities": [{"id": "l", "type": "line", "p1": "x", "p2": "y"}]}
    assert D.sketch_polylines([], broken, None) == []



def test_sketch_polylines_gather_the_point_table_once(monkeypatch):
    # a sketch of many curves costs one table, not one per curve
    calls = []
    gather = sketch.points
    monkeypatch.setattr(sketch, "points", lambda sk: (calls.append(1), gather(sk))[1])
    sk = mixed_sketch()
    sk["entities"] += [{"id": f"k{i}", "type": "circle", "c": "c", "r": 0.001 * i}
                       for i in range(3, 40)]
    assert len(D.sketch_polylines([], sk, None)) == 40
    assert len(calls) == 1

# ---- flat faces on hand-made meshes

def folded(deg, zero_area=False):
    """Two equal triangles sharing an edge, folded by deg, closed into a tetrahedron-like
    body by three more faces under them; face 1 is the folded pair."""
    t = math.radians(deg) / 2
    X = np.array([(0, 0, 0), (1, 0, 0), (0.5, 1, 0), (0.5, -1, 0), (0.5, 0, -1.0)])
    # lift the far corners so that each triangle leans by t about the x axis
    X[2, 2] = -math.sin(t)
    X[3, 2] = -math.sin(t)
    faces = {1: np.array([[0, 1, 2], [1, 0, 3]]),
             2: np.array([[0, 2, 4]]), 3: np.array([[2, 1, 4]]),
             4: np.array([[1, 3, 4]]), 5: np.array([[3, 0, 4]])}
    if zero_area:
        X = np.vstack([X, [(0.25, 0, 0)]])
        faces[1] = np.array([[0, 1, 2], [1, 0, 3], [0, 5, 1]])
    return ModelMesh(X, {}, faces)


@pytest.mark.parametrize("deg, flat", [(0.0, True), (0.1, True), (0.2, False)])
def test_a_fold_below_the_tolerance_is_flat(deg, flat):
    table = D.flat_faces(folded(deg))
    assert (1 in table) is flat
    if flat:
        assert table[1][1][2] > 0.99                 # outward: up, away from the apex below


def test_a_zero_area_triangle_makes_a_face_curved():
    assert 1 not in D.flat_faces(folded(0.0, zero_area=True))


def cube_mesh(empty_middle=False):
    X = np.array([(x, y, z) for x in (0, 1) for y in (0, 2) for z in (0, 3)], dtype=float)
    idx = {tuple(int(c != 0) for c in p): i for i, p in enumerate(X)}

    def quad(a, b, c, d):
        a, b, c, d = (idx[k] for k in (a, b, c, d))
        return np.array([[a, b, c], [a, c, d]])

    faces = {10: quad((0, 0, 0), (0, 1, 0), (1, 1, 0), (1, 0, 0)),
             11: quad((0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)),
             12: quad((0, 0, 0), (1, 0, 0), (1, 0, 1), (0, 0, 1)),
             13: quad((0, 1, 0), (0, 1, 1), (1, 1, 1), (1, 1, 0)),
             14: quad((0, 0, 0), (0, 0, 1), (0, 1, 1), (0, 1, 0)),
             15: quad((1, 0, 0), (1, 1, 0), (1, 1, 1), (1, 0, 1))}
    if empty_middle:
        faces = dict(list(faces.items())[:3] + [(99, np.zeros((0, 3), int))]
                     + list(faces.items())[3:])
    return ModelMesh(X, {}, faces)


@pytest.mark.parametrize("empty_middle", [False, True])
def test_box_faces_point_out_at_their_centres(empty_middle):
    table = D.flat_faces(cube_mesh(empty_middle))
    assert list(table) == [10, 11, 12, 13, 14, 15]
    want = {10: ((0.5, 1, 0), (0, 0, -1)), 11: ((0.5, 1, 3), (0, 0, 1)),
            12: ((0.5, 0, 1.5), (0, -1, 0)), 13: ((0.5, 2, 1.5), (0, 1, 0)),
            14: ((0, 1, 1.5), (-1, 0, 0)), 15: ((1, 1, 1.5), (1, 0, 0))}
    for tag, (c, n) in want.items():
        np.testing.assert_allclose(table[tag][0], c, atol=1e-12)
        np.testing.assert_allclose(table[tag][1], n, atol=1e-12)


def test_empty_mesh():
    assert D.flat_faces(ModelMesh(np.zeros((0, 3)), {}, {})) == {}
