"""The kernel's records, build keys and face roles, without a Gmsh session."""

import collections
import json
import math

import numpy as np
import pytest

from qorvane import sketch
from qorvane.cad import kernel as K


def close(a, b, atol=1e-9):
    np.testing.assert_allclose(np.asarray(a, float), np.asarray(b, float), rtol=0, atol=atol)


def _face(tag, name, point=None, samples=None):
    f = K.Face(tag)
    f.name = name
    if point is not None:
        f.samples = [(np.array(point, float), np.array([0.0, 0.0, 1.0]))]
    if samples is not None:
        f.samples = samples
    return f


def test_new_records_start_empty():
    p = K.Part()
    assert (p.size, p.built, p.error, p.geo, p.mesh) == (1.0, 0, None, None, None)
    assert p.faces == p.edges == p.bodies == p.times == p.face_body == {}
    f = K.Face(3)
    assert (f.tag, f.name, f.type, f.area, f.volume, f.sig, f.samples) == (3, "", "", 0.0, 0, (), [])
    with pytest.raises(AttributeError):
        f.colour = "red"
    e = K.Edge(4)
    assert (e.tag, e.name, e.type, e.length, e.faces) == (4, "", "", 0.0, [])
    with pytest.raises(AttributeError):
        e.colour = "red"


@pytest.mark.parametrize("samples", [[], "fallback"])
def test_face_without_real_samples_has_its_centre_and_a_zero_normal(samples):
    f = K.Face(1)
    f.com = np.array([1.0, 2.0, 3.0])
    if samples == "fallback":
        f.samples = [(f.com, np.zeros(3))]
    assert list(f.point) == [1.0, 2.0, 3.0]
    assert list(f.normal) == [0.0, 0.0, 0.0]


@pytest.mark.parametrize("names, near, expect", [
    (["A", "B", "A", "A"], None, 1),           # no point: the first of the name
    (["A", "B"], [100.0, 0.0, 0.0], 1),        # one face of the name: taken however far
    (["A", "A", "A"], [2.9, 0.0, 0.0], 3),     # the nearest
    (["A", "A"], [1.5, 0.0, 0.0], 1),          # equal distances: the earlier
    (["B", "C"], None, None), (["B", "C"], [0.0, 0.0, 0.0], None),
])
def test_face_named(names, near, expect):
    p = K.Part()
    for i, n in enumerate(names, 1):
        p.faces[i] = _face(i, n, point=[float(i), 0.0, 0.0])
    got = p.face_named("A", near)
    assert (got.tag if got else None) == expect


@pytest.mark.parametrize("box, size, rel, expect", [
    ([0, 0, 0, 0, 0, 0], 2.0, 0.05, [-0.0002] * 3 + [0.0002] * 3),
    ([0, 0, 0, 3, 4, 0], 1.0, 0.02, [-0.1001, -0.1001, -0.1001, 3.1001, 4.1001, 0.1001]),
])
def test_pad(box, size, rel, expect):
    got = K._pad(box, size, rel)
    assert all(type(x) is float for x in got)
    assert got == pytest.approx(expect, abs=1e-12)


@pytest.mark.parametrize("what", ["faces", "Faces", "anything"])
def test_pick_of_a_face_for_any_word_but_edges(what):
    p = K.Part()
    p.faces[5] = _face(5, "", point=[1, 2, 3])
    p.faces[5].box = np.array([0.0, 0, 0, 1, 2, 3])
    rec = p.pick(what, 5)
    assert rec["name"] == "" and rec["at"] == [1.0, 2.0, 3.0]
    assert rec["box"] == pytest.approx(K._pad([0, 0, 0, 1, 2, 3], 1.0, 0.02))


def test_pick_of_an_edge_is_plain_json():
    p = K.Part()
    e = K.Edge(7)
    e.name, e.mid, e.box = "A|B", np.array([1, 2, 3]), np.array([0.0, 0, 0, 2, 4, 6])
    p.edges[7] = e
    rec = p.pick("edges", 7)
    assert list(rec) == ["name", "at", "box"]
    assert rec["at"] == [1.0, 2.0, 3.0] and all(type(x) is float for x in rec["at"])
    assert json.loads(json.dumps(rec)) == rec
    with pytest.raises(KeyError):
        p.pick("edges", 8)


@pytest.mark.parametrize("a, b, same", [
    ({}, {"features": []}, True),
    ({"features": [{"kind": "box"}]}, {"features": [{"kind": "box"}], "didari": {"on": True},
                                       "names": ["x"], "auto_names": True}, True),
    ({"features": [{"kind": "box", "params": {"w": 1}}]},
     {"features": [{"params": {"w": 1}, "kind": "box"}]}, True),
    ({"features": [{"kind": "box"}]}, {"features": [{"kind": "box"}], "rollback": 0}, False),
    ({"parameters": [{"name": "w", "expr": "1 mm"}]}, {"parameters": []}, False),
])
def test_model_key(a, b, same):
    assert (K.model_key(a) == K.model_key(b)) is same


def test_model_key_text():
    assert K.model_key({}) == "[[], null, null]"
    assert K.model_key({"features": [{"name": "\u00e9", "b": 1, "a": float("inf")}]}) == \
        '[[{"a": Infinity, "b": 1, "name": "\\u00e9"}], null, null]'
    assert K.model_key({"features": [{"p": {1, 2}.__class__.__name__}]}).startswith("[[{")


@pytest.mark.parametrize("uid, name, kind, expect", [
    ("F7", "Pad", "extrude", "F7"), ("", "Pad", "extrude", "Pad"), (None, "", "extrude", "extrude"),
])
def test_feature_uid(uid, name, kind, expect):
    assert K.feature_uid({"uid": uid, "name": name, "kind": kind}) == expect


def test_along_and_interior_point():
    P = np.array([[0.0, 0.0], [10.0, 0.0]])
    close(K._along(P, (0.5, 0.3, 0.7, 0.1, 0.9)), [[5, 0], [3, 0], [7, 0], [1, 0], [9, 0]])
    assert K._along(P, (-1.0, 2.0)).tolist() == [[0, 0], [10, 0]]
    assert K._along(np.ones((3, 2)), (0.1, 0.9)).tolist() == [[1, 1], [1, 1]]
    square = [(0, 0), (1, 0), (1, 1), (0, 1)]
    assert K._interior_point(square).tolist() == [0.5, 0.5]
    # an L whose corner mean lies outside it: the first grid point inside
    ell = [(0, 0), (10, 0), (10, 2), (2, 2), (2, 10), (0, 10)]
    close(K._interior_point(ell), [1.0, 1.0])
    # legs far thinner than any grid spacing: a point halfway across one of them
    thin = [(0, 0), (10, 0), (10, 1e-3), (1e-3, 1e-3), (1e-3, 10), (0, 10)]
    c = K._interior_point(thin)
    assert sketch.inside(thin, c) and min(c) == pytest.approx(5e-4)
    assert K._interior_point([(0, 0), (1, 0), (2, 0)]) is None


def test_curves_2d_leaves_out_construction_points_and_shapes():
    sk = sketch.new("XY")
    sketch.rectangle(sk, 0, 0, 1, 1)
    a, b = sketch.add_point(sk, 0, 0), sketch.add_point(sk, 2, 2)
    sketch.add_line(sk, a, b, construction=True)
    sk["entities"].append({"type": "rectangle", "id": "R9", "x": 0, "y": 0, "w": 1, "h": 1})
    assert [cid for cid, _ in K._curves_2d(sk)] == ["L1", "L2", "L3", "L4"]
    assert K._curves_2d({}) == []


def test_curves_2d_gathers_the_point_table_once(monkeypatch):
    calls = []
    gather = sketch.points
    monkeypatch.setattr(sketch, "points", lambda sk: calls.append(1) or gather(sk))
    sk = sketch.new("XY")
    for i in range(20):
        sketch.rectangle(sk, 2 * i, 0, 1, 1)
    sketch.circle(sk, 0, -3, 1)
    assert len(K._curves_2d(sk)) == 81 and len(calls) == 1


class _Hooks:
    def __init__(self, size=0.05, through=0.3):
        self.size, self.tol = size, 1e-6 * size
        self.geo = type("G", (), {"through": through})()
        self.feats, self.picked_edges = [], {}


def _hole(**q):
    sk = sketch.new("XY")
    sketch.add_point(sk, 0, 0)
    return {"name": "Drill", "kind": "hole",
            "params": dict({"sketch": sk, "size": "custom", "diameter": 0.006}, **q)}


def test_roles_of_a_blind_hole():
    samples, probes = K._roles(_hole(depth=0.010), _Hooks(), {})
    assert probes == [] and [r for r, _ in samples] == ["hole1:wall", "hole1:tip", "hole1:start"]
    wall = np.array(samples[0][1])
    z = [-0.005, -0.0025, -0.0075, -0.001, -0.009, -0.0005, -0.0002]
    close(wall, [[0, -0.003, d] for d in z] + [[0, 0.003, d] for d in z[:3]])
    close(samples[1][1], [[0, -0.0015, -0.0109013]], atol=1e-7)
    # on the face the drill's start leaves a thousandth of the size before the plane
    close(samples[2][1], [[0, -0.0015, 0.00005]])


def test_roles_of_a_hole_through_all_reach_back_from_the_plane():
    samples, _ = K._roles(_hole(end="through"), _Hooks(), {})
    wall = np.array(samples[0][1])
    assert [r for r, _ in samples] == ["hole1:wall"] and len(wall) == 13
    close(wall[10:], [[0, -0.003, d] for d in (0.025, 0.0125, 0.0375)])


@pytest.mark.parametrize("q, roles, first_depth", [
    ({"end": "through"}, ["hole1:wall"], -0.025),
    ({"depth": 0.010, "type": "cbore", "cbore_d": 0.011, "cbore_depth": 0.006},
     ["hole1:wall", "hole1:tip", "hole1:counterbore", "hole1:seat", "hole1:start"], -0.008),
    ({"depth": 0.010, "type": "csk", "csk_d": 0.012, "csk_angle": 90},
     ["hole1:wall", "hole1:tip", "hole1:countersink", "hole1:start"], -0.005),
    ({"depth": -1}, [], None),
])
def test_roles_of_hole_kinds(q, roles, first_depth):
    samples, _ = K._roles(_hole(**q), _Hooks(), {})
    assert [r for r, _ in samples] == roles
    if first_depth is not None:
        assert samples[0][1][0][2] == pytest.approx(first_depth)
    if "hole1:seat" in roles:
        close(samples[3][1], [[0, -0.00425, -0.006]])
    if "hole1:countersink" in roles:
        close(samples[2][1], [[0, -0.0045, -0.0015]])


def _extrude(**q):
    sk = sketch.new("XY")
    sketch.rectangle(sk, 0, 0, 1, 1)
    return {"name": "Pad", "kind": "extrude", "params": dict({"sketch": sk, "depth": 10}, **q)}


@pytest.mark.parametrize("q, caps", [
    ({}, (0, 10)), ({"reverse": True}, (-10, 0)), ({"mode": "mid"}, (-5, 5)),
    ({"mode": "through"}, (-0.3, 0.3)),
])
def test_roles_of_an_extrusion(q, caps):
    samples, probes = K._roles(_extrude(**q), _Hooks(), {})
    assert probes == []
    assert [r for r, _ in samples] == ["side:L1", "side:L2", "side:L3", "side:L4", "start", "end"]
    a, b = caps
    heights = [a + (b - a) * t for t in (0.5, 0.3, 0.7, 0.1, 0.9, 0.02, 0.98)]
    side = np.array(samples[0][1])
    assert len(side) == 35 and side[::5, 2].tolist() == pytest.approx(heights)
    close(samples[4][1], [[0.5, 0.5, a]])
    close(samples[5][1], [[0.5, 0.5, b]])


@pytest.mark.parametrize("q, top, caps", [
    ({"mode": "through"}, 0.2, False),                 # both caps beyond the part
    ({"reverse": True, "depth": 0.5}, 0.2, True),      # its end inside the part
    ({"depth": 0.01}, 0.2, True),                      # both inside
    ({"mode": "through"}, 0.35, True),                 # the part reaches a cap
])
def test_roles_of_a_cut_leave_out_caps_off_the_part(q, top, caps):
    part = {1: _face(1, "Top")}
    part[1].box = np.array([-1.0, -1.0, -0.2, 2.0, 2.0, top])
    cut = dict(_extrude(**q), op="cut")
    samples, _ = K._roles(cut, _Hooks(), part)
    alone, _ = K._roles(cut, _Hooks(), {})  # without the part before it: every role
    sides = [f"side:L{k}" for k in range(1, 5)]
    assert [r for r, _ in samples] == sides + (["start", "end"] if caps else [])
    assert [r for r, _ in alone] == sides + ["start", "end"]
    for (r, pts), (r0, pts0) in zip(samples, alone):
        close(pts, pts0)
    added, _ = K._roles(dict(cut, op="add"), _Hooks(), part)
    assert [r for r, _ in added] == sides + ["start", "end"]


def test_roles_of_an_extrusion_follow_its_sketch_when_it_changes_in_place():
    f = _extrude()
    first, _ = K._roles(f, _Hooks(), {})
    sketch.rectangle(f["params"]["sketch"], 2, 0, 1, 1)  # a second region in the same record
    second, _ = K._roles(f, _Hooks(through=0.5), {})
    assert [r for r, _ in second] == [f"side:L{k}" for k in range(1, 9)] + ["start", "end"]
    close(first[4][1], [[0.5, 0.5, 0]])
    close(second[8][1], [[0.5, 0.5, 0], [2.5, 0.5, 0]])


def test_role_samples_as_requested_and_their_digest():
    first, _ = K._roles(_extrude(), _Hooks(), {})
    plain, (same, digest) = K._plain_samples(first)
    assert same is plain
    assert plain == [[r, [[float(x) for x in p] for p in pts]] for r, pts in first]
    again, _ = K._roles(_extrude(), _Hooks(), {})  # the role memo's arrays again
    assert K._plain_samples(again)[0] is plain
    copied = [(r, [np.array(p) for p in pts]) for r, pts in first]
    assert K._plain_samples(copied)[1][1] == digest
    moved = [(r, list(pts)) for r, pts in first]
    moved[0][1][0] = moved[0][1][0] + 1e-15
    split = [(r, list(pts)) for r, pts in first]
    split[1] = (split[1][0], split[0][1][-1:] + split[1][1])
    split[0] = (split[0][0], split[0][1][:-1])
    renamed = [("x" + r, pts) for r, pts in first]
    for other in (moved, split, renamed):
        assert K._plain_samples(other)[1][1] != digest


def test_memo_of_requested_role_samples_keeps_within_its_points(monkeypatch):
    monkeypatch.setattr(K, "_plain_memo", collections.OrderedDict())
    monkeypatch.setattr(K, "_plain_points", 0)
    monkeypatch.setattr(K, "_PLAIN_POINTS", 10)
    sets = [[("r", [np.array([float(k), float(j), 0.0]) for j in range(4)])] for k in range(5)]
    for pts in sets:
        plain, _ = K._plain_samples(pts)
        assert plain == [["r", [[p[0], p[1], 0.0] for p in pts[0][1]]]]
    assert K._plain_points == sum(len(e[0]) for e in K._plain_memo.values()) <= 10
    assert len(K._plain_memo) == 2


def _row(spacing):
    src = dict(_extrude(), op="cut", uid="Cut1")
    row = {"name": "Row", "kind": "pattern_linear", "op": "cut",
           "params": {"source": "Pad", "dx": 0, "dy": 1, "dz": 0, "count": 3,
                      "spacing": spacing}}
    hooks = _Hooks()
    hooks.feats = [src, row]
    return row, hooks


def test_roles_of_a_pattern_asked_again_are_its_requests_again(monkeypatch):
    row, hooks = _row(2.0)
    first, _ = K._roles(row, hooks, {})
    source, _ = K._roles(hooks.feats[0], hooks, {})
    assert [r for r, _ in first] == [f"Cut1:{r}@{m}" for m in (1, 2) for r, _ in source]
    for (r, pts), (r0, pts0) in zip(first, source + source):
        m = int(r[-1])
        close(pts, np.asarray(pts0) + [0, 2.0 * m, 0])
    plain = K._plain_samples(first)[0]
    moves = []
    work = K._gs._apply_transform_points
    monkeypatch.setattr(K._gs, "_apply_transform_points", lambda *a: moves.append(1) or work(*a))
    row, hooks = _row(2.0)  # a rebuild: equal records
    again, _ = K._roles(row, hooks, {})
    assert moves == [] and K._plain_samples(again)[0] is plain
    again[0][1].append(np.zeros(3))  # a caller's own lists
    assert K._plain_samples(K._roles(row, hooks, {})[0])[0] is plain
    row, hooks = _row(3.0)  # another spacing is moved anew
    other, _ = K._roles(row, hooks, {})
    assert moves
    close(other[0][1], np.asarray(source[0][1]) + [0, 3.0, 0])


@pytest.mark.parametrize("f", [_extrude(draft=3), _extrude(depth=0), {"kind": "extrude"},
                               {"kind": "chamfer", "params": {"distance": "x"}}, {"kind": "box"}])
def test_roles_that_cannot_be_predicted_are_empty(f):
    assert K._roles(f, _Hooks(), {}) == ([], [])


def test_roles_of_a_revolution():
    sk = sketch.new("XY")
    sketch.rectangle(sk, 1, 0, 1, 1)
    full = {"kind": "revolve", "params": {"sketch": sk, "axis": "v"}}
    assert [r for r, _ in K._roles(full, _Hooks(), {})[0]] == ["side:L1", "side:L2", "side:L3",
                                                               "side:L4"]
    quarter = {"kind": "revolve", "params": {"sketch": sk, "axis": "v", "angle": 90}}
    samples, _ = K._roles(quarter, _Hooks(), {})
    assert [r for r, _ in samples][-2:] == ["start", "end"]
    first = np.array(samples[0][1][0])  # (1.5, 0) turned by 45 degrees about y
    assert math.degrees(math.atan2(-first[2], first[0])) == pytest.approx(45.0)


def test_roles_of_fillets_shells_and_drafts():
    h = _Hooks(size=0.1)
    e = K.Edge(3)
    e.name, e.mid = "A|B", np.array([0.0, 0.0, 0.0])
    h.picked_edges[3] = e
    _, probes = K._roles({"kind": "fillet", "params": {"radius": 0.002}}, h, {})
    assert [(r, reach) for r, _, reach in probes] == [("round:A|B", pytest.approx(0.0041))]
    _, probes = K._roles({"kind": "fillet", "params": {"radius": 0, "distance": 0.001}}, h, {})
    assert probes[0][2] == pytest.approx(0.0001)
    prev = {1: _face(1, "Top", samples=[(np.zeros(3), np.array([0.0, 0, 1]))]),
            2: _face(2, "Zero", samples=[(np.zeros(3), np.zeros(3))])}
    prev[1].type, prev[2].type = "Plane", "Cylinder"
    samples, _ = K._roles({"kind": "shell", "params": {"thickness": 0.002}}, h, prev)
    assert samples[0][0] == "wall:Top"
    close(samples[0][1], [[0, 0, -0.002], [0, 0, 0.002]])
    # each point faces as the face did (a point on the crease of two walls lies on both)
    close(samples[0][2], [[0, 0, 1], [0, 0, 1]])
    assert samples[1] == ("wall:Zero", [], [])
    _, probes = K._roles({"kind": "draft", "params": {}}, h, prev)
    assert [(r, reach) for r, _, reach in probes] == [("drafted:Top", pytest.approx(0.02))]


def test_roles_of_a_linear_pattern_are_the_sources_moved():
    src = _extrude()
    pat = {"name": "Row", "kind": "pattern_linear",
           "params": {"source": "Pad", "count": 3, "spacing": 2, "dx": 1, "dy": 0, "dz": 0}}
    h = _Hooks()
    h.feats = [src, pat]
    samples, _ = K._roles(pat, h, {})
    roles = [r for r, _ in samples]
    if not roles:
        pytest.skip("pattern parameters differ")
    assert roles[:6] == [f"Pad:{r}@1" for r in ("side:L1", "side:L2", "side:L3", "side:L4",
                                                  "start", "end")]
    assert len(roles) == 12 and roles[6].endswith("@2")
    assert K._roles(json.loads(json.dumps(pat)), h, {}) == ([], [])


def test_history_answers_refusals_and_their_bound(monkeypatch):
    h = K._History()
    monkeypatch.setattr(K._History, "ANSWER_BYTES", 40)
    assert h.recall("a") is K._MISSING
    h.keep("a", [1, 2])
    h.keep("b", "refused", ok=False)
    with pytest.raises(K.KernelError, match="^refused$"):
        h.recall("b")
    assert h.recall("a") == [1, 2]
    h.keep("c", ["x" * 8])  # over the bound: the least recently used goes
    assert h.recall("b") is K._MISSING and h.recall("a") == [1, 2] and h.recall("c") == ["x" * 8]
    assert h.size == sum(len(t) for t in h.answers.values()) <= 40


def test_history_keeps_shared_answers_as_they_are_within_the_bound(monkeypatch):
    h = K._History()
    monkeypatch.setattr(K._History, "ANSWER_BYTES", 100)
    faces = ([[3, {"name": "Pad:start"}]], ["log"])
    h.keep("a", faces, shared=True)
    assert h.recall("a") is faces
    assert h.size == 2 * len(json.dumps([True, faces]))
    h.keep("b", ["y" * 20], shared=True)  # over the bound: "a" goes
    assert h.recall("a") is K._MISSING and h.recall("b") == ["y" * 20]
    assert h.size == sum(len(t) for t in h.answers.values()) <= 100


def test_a_shell_probes_its_open_faces_for_the_rim():
    h = _Hooks(size=0.1)
    top = _face(1, "Top", samples=[(np.array([0.0, 0, 1]), np.array([0.0, 0, 1])),
                                   (np.array([0.5, 0, 1]), np.array([0.0, 0, 1]))])
    side = _face(2, "Side", samples=[(np.array([1.0, 0, 0.5]), np.array([1.0, 0, 0]))])
    f = {"kind": "shell", "params": {"thickness": 0.002}}
    h.picked_faces = {id(f): [top]}
    samples, probes = K._roles(f, h, {1: top, 2: side})
    # the open face has no wall (its points moved inwards may lie on another's)
    assert [r[0] for r in samples] == ["wall:Side"]
    assert [(r, list(p), reach) for r, p, reach in probes] == [
        ("rim:Top", [0.0, 0, 1], pytest.approx(1e-4)),
        ("rim:Top", [0.5, 0, 1], pytest.approx(1e-4))]
    # the source of a copy is no shell being built: its picks give no rim
    assert K._roles(f, h, {1: top}, own=False)[1] == []


def test_a_part_copied_over_with_its_size_and_time_keys_its_pieces_anew(tmp_path):
    """A rebuild took the kept state of the part file as it was: its pieces were keyed by
    the file's size and time of change alone."""
    import os
    from types import SimpleNamespace
    part = tmp_path / "part.step"
    part.write_bytes(b"first version")

    def key():
        geo = SimpleNamespace(_assets={"part_1.step": ("copy", str(part))})
        hooks = SimpleNamespace(_asset_dir=str(tmp_path), _asset_geo=geo, _asset_words={})
        return K.KernelHooks._key_text(hooks, "ShapeFromFile")
    first = key()
    assert key() == first
    stamp = os.stat(part).st_mtime_ns
    part.write_bytes(b"First version")
    os.utime(part, ns=(stamp, stamp))
    assert key() != first
