"""Sketch geometry: planes, sampling, contours, outlines, text, checks and nesting."""

import copy
import math

import numpy as np
import pytest

from qorvane import geostore as G
from qorvane import sketch as S
from qorvane import sketch_settle
from qorvane.geometry import Geometry

from ._sketch_gmsh import needs_gmsh, occ_model, surface_area


def pt(i, x, y):
    return {"type": "point", "id": i, "x": x, "y": y}


def line(i, a, b, **kw):
    return dict({"type": "line", "id": i, "p1": a, "p2": b}, **kw)


def square(n, x0, y0, w):
    """Four points and four lines named after n."""
    ps = [pt(f"{n}{k}", x, y) for k, (x, y) in enumerate(
        [(x0, y0), (x0 + w, y0), (x0 + w, y0 + w), (x0, y0 + w)])]
    ls = [line(f"{n}L{k}", f"{n}{k}", f"{n}{(k + 1) % 4}") for k in range(4)]
    return ps + ls


# --------------------------------------------------------------------------
# planes


def test_named_plane_frames_and_offsets():
    o, u, v, n = S.frame({})
    assert np.array_equal(np.vstack((o, u, v, n)), [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]])
    assert np.array_equal(S.frame({"offset": None})[0], [0, 0, 0])
    assert np.allclose(S.frame({"plane": "XY", "offset": "0.25"})[0], [0, 0, 0.25])
    o, u, v, n = S.frame({"plane": "XZ", "offset": 0.1})
    assert np.allclose(o, [0, 0.1, 0]) and np.array_equal(n, [0, 1, 0])
    assert np.array_equal(np.cross(u, v), [0, -1, 0])
    assert S.to_model({"plane": "YZ", "offset": 1}, [2, 3]).tolist() == [[1, 2, 3]]
    assert S.to_model({"plane": "XZ", "offset": 1}, [2, 3]).tolist() == [[2, 1, 3]]
    assert S.to_model({}, np.zeros((0, 2))).shape == (0, 3)
    assert S.to_model({}, [[1, 2, 9]]).tolist() == [[1, 2, 0]]


def test_unknown_planes():
    for plane in ("xy", None):
        with pytest.raises(ValueError, match=f"^unknown sketch plane '{plane}' \\(use XY, YZ or XZ\\)$"):
            S.frame({"plane": plane})
    with pytest.raises(KeyError):
        S.normal({"plane": "xy"})
    g = Geometry()
    s = g.rectangle(0, 0, 1, 1)
    before = list(g._lines)
    S.place_on_plane(g, s, {"plane": "xy"})
    assert g._lines == before


def test_frame_given_plane():
    sk = {"frame": {"origin": [0, 0, 0], "u": [2, 0, 0], "v": [1, 1, 0]}}
    o, u, v, n = S.frame(sk)
    assert np.allclose(np.vstack((u, v, n)), np.eye(3))
    sk["frame"]["n"] = [0, 0, -5]
    sk["offset"] = 0.5
    o, u, v, n = S.frame(sk)
    assert np.allclose(n, [0, 0, -1]) and np.allclose(o, [0, 0, -0.5])
    assert S.rotation_of(sk)[1] == 0.0
    axis, angle, _ = S.rotation_of({"frame": {"origin": [0, 0, 0], "u": [1, 0, 0], "v": [0, -1, 0]}})
    assert angle == math.pi and np.isclose(abs(axis[0]), 1) and np.isclose(np.linalg.norm(axis), 1)


def _rotate(axis, angle, p):
    axis = np.asarray(axis, dtype=float)
    return (p * math.cos(angle) + np.cross(axis, p) * math.sin(angle)
            + axis * np.dot(axis, p) * (1 - math.cos(angle)))


def test_rotation_of_agrees_with_to_model_on_random_planes():
    rng = np.random.default_rng(7)
    for _ in range(50):
        sk = {"frame": {"origin": rng.normal(size=3).tolist(), "u": rng.normal(size=3).tolist(),
                        "v": rng.normal(size=3).tolist()}, "offset": float(rng.normal())}
        axis, angle, t = S.rotation_of(sk)
        uv = rng.normal(size=(5, 2))
        mapped = np.array([_rotate(axis, angle, np.array([x, y, 0.0])) + t for x, y in uv])
        assert np.allclose(mapped, S.to_model(sk, uv), atol=1e-12, rtol=0)
    for plane in S.PLANES:
        sk = {"plane": plane, "offset": 0.3}
        axis, angle, t = S.rotation_of(sk)
        uv = rng.normal(size=(4, 2))
        mapped = np.array([_rotate(axis, angle, np.array([x, y, 0.0])) + t for x, y in uv])
        assert np.allclose(mapped, S.to_model(sk, uv), atol=1e-12, rtol=0)
    axis, angle, t = S.rotation_of({"plane": "YZ", "offset": 2})
    assert np.allclose(axis, np.ones(3) / math.sqrt(3)) and math.isclose(angle, 2 * math.pi / 3)
    assert np.allclose(t, [2, 0, 0])
    axis, angle, _ = S.rotation_of({"plane": "XZ"})
    assert np.allclose(axis, [1, 0, 0]) and math.isclose(angle, math.pi / 2)


def test_place_on_plane_statements():
    g = Geometry()
    s = g.rectangle(0, 0, 1, 1)
    n = len(g._lines)
    S.place_on_plane(g, s, {"plane": "YZ", "offset": 0.1})
    assert g._lines[n:] == [
        "Rotate {{1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 1.5707963267948966} { Surface{s1[]}; }",
        "Rotate {{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}, 1.5707963267948966} { Surface{s1[]}; }",
        "Translate {0.1, 0.0, 0.0} { Surface{s1[]}; }"]
    n = len(g._lines)
    S.place_on_plane(g, s, {"plane": "XY", "offset": -0.5})
    assert g._lines[n:] == ["Translate {-0.0, -0.0, -0.5} { Surface{s1[]}; }"]
    n = len(g._lines)
    S.place_on_plane(g, s, {})
    S.place_on_plane(g, s, {"frame": {"origin": [0, 0, 0], "u": [1, 0, 0], "v": [0, 1, 0]}})
    assert len(g._lines) == n


@needs_gmsh
def test_place_on_plane_in_gmsh_puts_a_rectangle_on_xz():
    sk = {"plane": "XZ", "offset": 0.2, "entities": []}
    S.rectangle(sk, 0, 0, 0.1, 0.05)
    assert np.allclose(S.bbox(sk)[0], [0, 0.2, 0]) and np.allclose(S.bbox(sk)[1], [0.1, 0.2, 0.05])
    assert np.allclose(S.bbox2(sk)[1], [0.1, 0.05])
    g = Geometry()
    shape = S._loop(g, S.contours(sk)[0]["segs"])
    S.place_on_plane(g, shape, sk)
    with occ_model(g) as gmsh:
        box = gmsh.model.getBoundingBox(-1, -1)
    assert np.allclose(box, [0, 0.2, 0, 0.1, 0.2, 0.05], atol=1e-6)


# --------------------------------------------------------------------------
# points and coincidence


@pytest.mark.parametrize("relations, expected", [
    ([], {"O": "O", "P1": "P1", "P2": "P2", "P3": "P3"}),
    ([("P1", "P2"), ("P2", "P3")], {"O": "O", "P1": "P1", "P2": "P1", "P3": "P1"}),
    ([("P2", "P1"), ("P3", "P1")], {"O": "O", "P1": "P3", "P2": "P3", "P3": "P3"}),
    ([("O", "P1")], {"O": "O", "P1": "O", "P2": "P2", "P3": "P3"}),
    ([("P1", "O")], {"O": "P1", "P1": "P1", "P2": "P2", "P3": "P3"}),
    ([("P1", "P2", "P3"), ("P1", "L1")], {"O": "O", "P1": "P1", "P2": "P2", "P3": "P3"}),
])
def test_merged(relations, expected):
    sk = {"entities": [pt("P1", 0, 0), pt("P2", 1, 0), dict(pt("P3", 2, 0), construction=True)],
          "relations": [{"type": "coincident", "items": list(r)} for r in relations]}
    assert S._merged(sk) == expected
    assert list(S.points(sk)) == ["O", "P1", "P2", "P3"]


def test_points_and_is_primitive():
    assert list(S.points({})) == ["O"] and S._merged({"relations": None}) == {"O": "O"}
    assert S.is_primitive({"type": "circle", "c": "O", "r": 1})
    assert not S.is_primitive({"type": "circle", "xc": 0, "yc": 0, "r": 1})
    assert not S.is_primitive({"type": "text"}) and not S.is_primitive({})


# --------------------------------------------------------------------------
# sampling


def test_spline_through_collinear_points_is_evenly_spaced():
    P = [(0, 0), (1, 0), (2, 0), (3, 0)]
    rows = S._spline_points(P, False)
    assert rows.shape == (37, 2)
    assert np.allclose(rows[:, 1], 0) and np.allclose(np.diff(rows[:, 0]), 1 / 12)
    assert np.allclose(rows[::12], P, atol=1e-14, rtol=0)


def test_spline_spans_end_on_their_points():
    rng = np.random.default_rng(3)
    P = rng.normal(size=(6, 2))
    rows = S._spline_points(P, False, 7)
    assert np.allclose(rows[::7], P, atol=1e-12, rtol=0)
    rows = S._spline_points(P[:3], True)
    assert rows.shape == (37, 2) and np.allclose(rows[-1], rows[0], atol=1e-12, rtol=0)
    assert np.allclose(rows[::12], np.vstack((P[:3], P[:1])), atol=1e-12, rtol=0)


@pytest.mark.parametrize("P, closed, n, rows", [
    ([], False, 12, 0), ([(1, 2)], True, 12, 1), ([(0, 0), (1, 1)], False, 12, 2),
    ([(0, 0), (1, 0)], True, 12, 25), ([(0, 0), (1, 0), (1, 1)], False, 12, 25),
    ([(0, 0), (1, 0), (1, 1)], True, 1, 4), ([(0, 0), (1, 0), (1, 1)], False, 0, 1),
])
def test_spline_row_counts(P, closed, n, rows):
    out = S._spline_points(P, closed, n)
    assert len(out) == rows and np.all(np.isfinite(out))


def test_spline_closed_two_points_stays_on_the_segment_and_repeated_points_are_safe():
    out = S._spline_points([(0, 0), (1, 0)], True)
    assert np.allclose(out[:, 1], 0) and out[:, 0].min() >= -1e-12 and out[:, 0].max() <= 1 + 1e-12
    out = S._spline_points([(0, 0), (1, 0), (1, 0), (2, 1)], False)
    assert np.all(np.isfinite(out)) and np.allclose(out[12:25], [1, 0])


ARC_SK = {"entities": [pt("C", 0, 0), pt("A", 1, 0), pt("B", 0, 1), pt("D", -1, 0), pt("E", 2, 0)]}


@pytest.mark.parametrize("e, n, rows", [
    ({"type": "arc", "c": "C", "p1": "A", "p2": "B"}, 48, 14),
    ({"type": "arc", "c": "C", "p1": "A", "p2": "D"}, 48, 26),
    ({"type": "arc", "c": "C", "p1": "A", "p2": "A"}, 48, 50),
    ({"type": "arc", "c": "C", "p1": "A", "p2": "E"}, 48, 50),
    ({"type": "arc", "c": "C", "p1": "A", "p2": "B"}, 0, 4),
    ({"type": "circle", "c": "C", "r": 2}, 48, 96),
    ({"type": "circle", "c": "C", "r": 0}, 1, 2),
    ({"type": "circle", "c": "C", "r": 1}, 0, 0),
    ({"type": "line", "p1": "A", "p2": "A"}, 48, 2),
    ({"type": "point", "id": "B"}, 48, 1),
])
def test_segment_point_counts(e, n, rows):
    out = S.segment_points(ARC_SK, e, n)
    assert out.shape == (rows, 2)
    if e["type"] == "arc":
        assert np.array_equal(out[-1], S.points(ARC_SK)[e["p2"]])
        assert np.allclose(out[0], [1, 0])


def test_arc_angles_and_unknown_entities():
    assert S._arc_angles((0, 0), (1, 0), (1, 0)) == (0.0, 2 * math.pi)
    t0, sweep = S._arc_angles((0, 0), (1, 0), (math.cos(-1e-6), math.sin(-1e-6)))
    assert 2 * math.pi - 2e-6 < sweep < 2 * math.pi
    for t in ("text", "rectangle"):
        with pytest.raises(ValueError, match=f"^unknown sketch entity '{t}'$"):
            S.segment_points({}, {"type": t})
    with pytest.raises(KeyError):
        S.segment_points({}, {"type": "circle", "xc": 0, "yc": 0, "r": 1})


# --------------------------------------------------------------------------
# contour walking and chains


def test_arc_pieces():
    c, a = np.zeros(2), np.array([1.0, 0])
    assert len(S._arc_segs(c, a, np.array([0.0, 1]), True)) == 1
    assert len(S._arc_segs(c, a, np.array([-1.0, 0]), True)) == 2
    segs = S._arc_segs(c, a, a, True)
    assert len(segs) == 3 and np.allclose(segs[1][1], [math.cos(2 * math.pi / 3), math.sin(2 * math.pi / 3)])
    b = np.array([math.cos(1.9 * math.pi), math.sin(1.9 * math.pi)])
    assert len(S._arc_segs(c, a, b, True)) == 3
    (seg,) = S._arc_segs(c, a, np.array([0.0, 1]), False)
    assert seg[0] == "arc" and np.array_equal(seg[1], [0, 1]) and np.array_equal(seg[3], a)


def test_open_chain_outline_and_segments():
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 0), pt("C", 1, 1),
                       line("L1", "A", "B"), line("L2", "C", "B")]}
    closed, open_ = S._contours(sk)
    assert closed == [] and len(open_) == 1
    c = open_[0]
    assert list(c) == ["segs", "outline", "entity", "ids"]
    assert c["outline"].tolist() == [[0, 0], [1, 0], [1, 1]] and c["ids"] == ["L1", "L2"]
    assert [s[0] for s in c["segs"]] == ["line", "line"]
    assert np.array_equal(c["segs"][1][1], [1, 0]) and np.array_equal(c["segs"][1][2], [1, 1])


def test_triangle_and_two_line_loop():
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 0), pt("C", 0, 1), line("L1", "A", "B"),
                       line("L2", "B", "C"), line("L3", "C", "A")]}
    (c,) = S.contours(sk)
    assert c["outline"].tolist() == [[0, 0], [1, 0], [0, 1]] and c["ids"] == ["L1", "L2", "L3"]
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 0), line("L1", "A", "B"), line("L2", "B", "A")]}
    assert len(S.contours(sk)[0]["segs"]) == 2


def test_closed_sources_and_their_order():
    sk = {"entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 1, "h": 1},
                       {"type": "text", "id": "T", "text": "i", "height": 1, "x": 3},
                       pt("A", 5, 0), pt("B", 6, 0), pt("C", 5, 1), line("L1", "A", "B"),
                       line("L2", "B", "C"), line("L3", "C", "A"),
                       {"type": "circle", "id": "C1", "c": "A", "r": 0.5},
                       {"type": "spline", "id": "S1", "pts": ["A", "B", "C"], "closed": True}]}
    closed = S.contours(sk)
    kinds = [c["entity"] if c["entity"] is not None else c.get("text") or c["segs"][0][0]
             for c in closed]
    assert kinds == [0, "T", "T", "circle", "spline", "line"]
    assert closed[3]["segs"][0][2] == 0.5 and len(closed[3]["outline"]) == 96
    spline = closed[4]["segs"][0][1]
    assert len(spline) == 4 and np.array_equal(spline[0], spline[-1])
    assert len(closed[4]["outline"]) == 36
    assert closed[1]["text"] == "T" and "ids" not in closed[1]


def test_single_arc_and_merged_line_close_on_themselves():
    sk = {"entities": [pt("C", 0, 0), pt("A", 1, 0), {"type": "arc", "id": "A1", "c": "C", "p1": "A", "p2": "A"}]}
    (c,) = S.contours(sk)
    assert len(c["segs"]) == 3 and len(c["outline"]) == 49
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 0), line("L1", "A", "B")],
          "relations": [{"type": "coincident", "items": ["A", "B"]}]}
    assert len(S.contours(sk)) == 1 and S.paths(sk) == []


MISSING = [pt("A", 0, 0)]


@pytest.mark.parametrize("entities, relations, message", [
    ([pt("A", 0, 0), line("L1", "A", "Z")], [], "line 'L1' refers to the missing point 'Z'"),
    ([{"type": "arc", "id": "A1", "c": "Q", "p1": "Z", "p2": "O"}], [],
     "arc 'A1' refers to the missing point 'Z'"),
    ([{"type": "circle", "id": "C1", "c": "Z", "r": -1}], [], "circle 'C1' refers to the missing point 'Z'"),
    ([{"type": "circle", "id": "C1", "c": "O", "r": 0}], [], "circle 'C1': the radius must be greater than zero"),
    ([{"type": "circle", "id": "C1", "c": "O", "r": float("nan")}], [],
     "circle 'C1': the radius must be greater than zero"),
    ([pt("A", 1, 0), {"type": "spline", "id": "S1", "pts": ["O", "A"], "closed": True}], [],
     "spline 'S1': a closed spline needs at least three points"),
    ([{"type": "spline", "id": "S1", "pts": ["O"]}], [], "spline 'S1' needs at least two points"),
    ([{"type": "spline", "id": "S1", "pts": []}], [], "spline 'S1' needs at least two points"),
    ([pt("A", 0, 0), line("L1", "A", "O")], [], "line 'L1' has zero length"),
    # as a solve leaves a line or an arc it shrank to meet its relations: OpenCASCADE read
    # "Start and end points of line should be different", "gce_MakePln::Value() - no result"
    ([pt("A", 0.05, 0), pt("B", 0.05, 1e-17), line("L1", "O", "A"), line("L2", "A", "B"),
      line("L3", "B", "O")], [], "line 'L2' has zero length"),
    ([pt("C", 0.05, 0), pt("A", 0.05, 1e-17), {"type": "arc", "id": "A1", "c": "C", "p1": "A",
                                                "p2": "A"}], [],
     "arc 'A1': the radius must be greater than zero"),
    ([pt("C", 0.05, 0), {"type": "circle", "id": "C1", "c": "C", "r": 1e-17}], [],
     "circle 'C1': the radius must be greater than zero"),
    # a square in a construction circle, one side made vertical, solved to 4.5e-10 m sides:
    # "Could not create line"
    ([pt("A", 3e-10, 0), pt("B", 0, 3e-10), line("L1", "O", "A"), line("L2", "A", "B"),
      line("L3", "B", "O")], [], "line 'L1' has zero length"),
    (square("P", 0, 0, 1) + [pt("X", 5, 5), line("L9", "P0", "X")], [],
     "3 sketch lines meet at one point: a contour must not branch"),
    ([pt("A", 1, 0), pt("B", 0, 1), pt("C", -1, 0), pt("D", 0, -1)]
     + [line(f"L{k}", "O", p) for k, p in enumerate("ABCD")], [],
     "4 sketch lines meet at one point: a contour must not branch"),
    ([pt("C", 0, 0), pt("A", 1, 0), pt("B", 1, 0), pt("X", 3, 0),
      {"type": "arc", "id": "A1", "c": "C", "p1": "A", "p2": "B"}, line("L1", "A", "X")],
     [("A", "B")], "3 sketch lines meet at one point: a contour must not branch"),
])
def test_contour_refusals(entities, relations, message):
    sk = {"entities": entities, "relations": [{"type": "coincident", "items": list(r)} for r in relations]}
    with pytest.raises(ValueError) as info:
        S._contours(sk)
    assert str(info.value) == message
    assert S.check(sk)[-1] == message


def test_circle_at_line_ends_and_legacy_circle():
    sk = {"entities": [pt("A", 1, 0), line("L1", "O", "A"), {"type": "circle", "id": "C", "c": "O", "r": 1},
                       {"type": "circle", "xc": 0, "yc": 0, "r": 2}]}
    closed, open_ = S._contours(sk)
    assert [c["entity"] for c in closed] == [3, None] and len(open_) == 1


@needs_gmsh
def test_coincident_ends_left_apart_by_the_solver_still_close_the_loop():
    gap = 3e-9
    sk = {"entities": [pt("A", 0, 0), pt("B", 0.1, 0), pt("C", 0.1, 0.05), pt("D", gap, 0.05 + gap),
                       pt("E", 0, 0.05), line("L1", "A", "B"), line("L2", "B", "C"), line("L3", "C", "D"),
                       line("L4", "E", "A")],
          "relations": [{"type": "coincident", "items": ["D", "E"]}]}
    assert S.check(sk) == []
    (c,) = S.contours(sk)
    assert len(c["outline"]) == 4
    segs = c["segs"]
    for s, t in zip(segs, segs[1:] + segs[:1]):
        assert np.array_equal(s[-1], t[1])
    g = Geometry()
    S._loop(g, segs)
    assert math.isclose(surface_area(g), 0.005, rel_tol=1e-6)
    g.mesh(0.02)


# --------------------------------------------------------------------------
# polygon predicates


SQ = [(0, 0), (1, 0), (1, 1), (0, 1)]


def test_area_and_crossings():
    assert S._area(SQ) == 1.0 and S._area(SQ[::-1]) == -1.0
    assert S._area(SQ[:2]) == 0.0 and S._area([(0, 0), (1, 1), (2, 2)]) == 0.0
    assert not S._self_intersecting([(0, 0), (1, 0), (0, 1)]) and not S._self_intersecting(SQ)
    assert S._self_intersecting([(0, 0), (1, 1), (1, 0), (0, 1)])
    assert not S._self_intersecting([(0, 0), (4, 0), (4, 4), (3, 4), (2, 0), (1, 4), (0, 4)])
    assert S._cross((0, 0), (1, 1), (1, 0), (0, 1))
    assert not S._cross((0, 0), (1, 0), (1, 0), (2, 1))
    assert not S._cross((0, 0), (2, 0), (1, 0), (1, 1))
    assert not S._cross((0, 0), (2, 0), (1, 0), (3, 0))


@pytest.mark.parametrize("q, result", [
    ((0.5, 0.5), True), ((0, 0.5), True), ((0.5, 0), True), ((0, 0), True),
    ((1, 0.5), False), ((0.5, 1), False), ((1, 0), False), ((1, 1), False), ((0, 1), False),
    ((2, 0.5), False)])
def test_inside(q, result):
    assert S.inside(np.array(SQ, dtype=float), q) is result
    assert S.inside(np.zeros((0, 2)), q) is False


# --------------------------------------------------------------------------
# shape fields, corners and outlines


@pytest.mark.parametrize("e, message", [
    ({"type": "rectangle", "x": 0, "y": 0, "h": 1}, "rectangle: 'w' must be a number"),
    ({"y": 0}, "entity: 'x' must be a number"),
    ({"type": "rectangle", "x": 0, "y": 0, "w": float("nan"), "h": 1}, "rectangle: 'w' must be finite"),
    ({"type": "rectangle", "x": 0, "y": 0, "w": "inf", "h": 1}, "rectangle: 'w' must be finite"),
    ({"type": "rectangle", "x": 0, "y": 0, "w": -1, "h": 1}, "rectangle: 'w' must be greater than zero"),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 2.5}, "regular polygon: at least 3 sides"),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 0}, "regular: 'n' must be greater than zero"),
    ({"type": "polygon", "points": [(0, 0), (1, 0), (0, 0)]}, "polygon: draw at least three corners"),
    ({"type": "polygon", "points": [(0, 0, 0), (1, 0), (0, 1)]}, "polygon: every point needs two coordinates"),
    ({"type": "circle", "xc": 0, "yc": 0, "r": 1}, "'circle' has no corners"),
])
def test_corner_refusals(e, message):
    with pytest.raises(ValueError) as info:
        S.corners(e) if "type" in e else S._num(e, "x")
    assert str(info.value) == message


def test_corners():
    assert S._num({"w": "2.5"}, "w") == 2.5 and S._num({"w": True}, "w") == 1.0
    assert S.corners({"type": "rectangle", "x": 1, "y": 2, "w": 3, "h": 4}) == [(1, 2), (4, 2), (4, 6), (1, 6)]
    c = S.corners({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 3})
    assert np.allclose(c, [(0, 1), (-math.sqrt(3) / 2, -0.5), (math.sqrt(3) / 2, -0.5)])
    c = S.corners({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 3, "angle": None})
    assert np.allclose(c[0], (1, 0))
    assert len(S.corners({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 3.5})) == 4
    assert len(S.corners({"type": "polygon", "points": [(0, 0), (1, 0), (1, 1), (0, 0)]})) == 3


def test_fillets():
    sq = [(0, 0), (2, 0), (2, 2), (0, 2)]
    f = S._fillets(sq, 0.5)
    assert np.allclose(np.vstack(f[0]), [(0, 0.5), (0.5, 0.5), (0.5, 0)])
    S._fillets(sq, 1)
    with pytest.raises(ValueError, match="^the corner radius is too large for the sides it joins$"):
        S._fillets(sq, 1.0000001)
    f = S._fillets([(0, 0), (1, 0), (2, 0), (2, 1), (0, 1)], 0.2)
    assert f[1] is None and all(x is not None for i, x in enumerate(f) if i != 1)
    f = S._fillets([(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)], 0.25)
    assert np.allclose(np.vstack(f[3]), [(1.25, 1), (1.25, 1.25), (1, 1.25)])
    assert S._fillets(sq, -1) == [None] * 4
    with pytest.raises(ValueError, match="^polygon: two corners are at the same point$"):
        S._fillets([(0, 0), (1, 0), (1, 1), (0, 0)], 0)


@pytest.mark.parametrize("e, n, rows", [
    ({"type": "circle", "xc": 0, "yc": 0, "r": 1}, 48, 96),
    ({"type": "circle", "xc": 0, "yc": 0, "r": 1}, 0, 0),
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 1, "y2": 0, "r": 0.1}, 48, 98),
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 1e-9, "y2": 0, "r": 0.1}, 0, 2),
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1}, 48, 4),
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1, "radius": 0.1}, 48, 36),
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1, "radius": 0.5}, 48, 36),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 3, "radius": 0.1}, 48, 27),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 3, "radius": 0.1}, 30, 18),
])
def test_outline_rows_and_orientation(e, n, rows):
    out = S.outline(e, n)
    assert out.shape == (rows, 2)
    if rows > 2:
        assert S._area(out) > 0


@pytest.mark.parametrize("e, message", [
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 0, "y2": 0, "r": 1}, "slot: the two centres coincide (use a circle)"),
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 1, "y2": 0, "r": 0}, "slot: 'r' must be greater than zero"),
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1, "radius": -1}, "the corner radius cannot be negative"),
    ({"type": "polygon", "points": [(0, 0), (1, 1), (1, 0), (0, 1)]}, "polygon: the sides cross each other"),
    ({"type": "line"}, "unknown sketch entity 'line'"), ({}, "unknown sketch entity 'None'"),
    ({"type": "circle", "c": "O", "r": 1}, "circle: 'xc' must be a number"),
])
def test_outline_refusals(e, message):
    with pytest.raises(ValueError) as info:
        S.outline(e)
    assert str(info.value) == message


def test_clockwise_polygon_and_arc_helper():
    out = S.outline({"type": "polygon", "points": [(0, 0), (0, 1), (1, 1), (1, 0)]})
    assert out[0].tolist() == [1, 0] and S._area(out) > 0
    half = S._arc((0, 0), (1, 0), (-1, 0), 4)
    assert np.all(half[:-1, 1] < 0) and np.allclose(half[-1], (-1, 0))
    assert np.array_equal(S._arc((0, 0), (1, 0), (1, 0), 3), [[1, 0]] * 3)
    assert np.allclose(S._arc((0, 0), (1, 0), (0, 2), 2)[-1], (0, 1))


def test_area_is_never_negative():
    assert math.isclose(S.area({"type": "polygon", "points": [(0, 0), (0, 2), (2, 2), (2, 0)]}), 4)


# --------------------------------------------------------------------------
# outlines, boxes and nesting


def test_outlines_and_boxes():
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 2), line("L1", "A", "B")]}
    with pytest.raises(ValueError, match="^the sketch is empty$"):
        S.outlines(sk)
    assert len(S.outlines(sk, open_too=True)) == 1
    assert np.array_equal(np.vstack(S.bbox2(sk)), [[0, 0], [1, 2]])
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 2), line("L1", "A", "B", construction=True)]}
    with pytest.raises(ValueError):
        S.outlines(sk)
    assert np.array_equal(np.vstack(S.bbox2(sk)), [[0, 0], [1, 2]])
    with pytest.raises(ValueError, match="^the sketch is empty$"):
        S.bbox2({"entities": [dict(pt("A", 0, 0), construction=True)]})
    sk = {"entities": square("P", 0, 0, 1) + [pt("X", 3, 3), line("C", "P0", "X", construction=True)]}
    assert len(S.outlines(sk)) == 1 and np.array_equal(S.bbox2(sk)[1], [3, 3])


@pytest.mark.parametrize("squares, expected", [
    ([(0, 0, 10), (2, 2, 6), (4, 4, 2)], [0, 1, 2]),
    ([(0, 0, 1), (3, 0, 1)], [0, 0]),
    ([(0, 0, 1), (0, 0, 1)], [0, 0]),
    ([(0, 0, 10), (9, 4, 2)], [0, 0]),
    ([(0, 0, 10), (2, 0, 2)], [0, 1]),
])
def test_depths(squares, expected):
    sk = {"entities": [{"type": "rectangle", "x": x, "y": y, "w": w, "h": w} for x, y, w in squares]}
    assert S.depths(sk) == expected


def test_depths_of_nested_line_loops_and_empty_sketches():
    sk = {"entities": square("A", 0, 0, 10) + square("B", 2, 2, 6) + square("C", 4, 4, 2)}
    assert S.depths(sk) == [0, 1, 2]
    for sk in ({}, {"entities": [pt("A", 1, 1), line("L", "O", "A")]}):
        with pytest.raises(ValueError, match="^the sketch is empty$"):
            S.depths(sk)


def _many_shapes(k):
    """k squares, a circle, an open arc chain and a construction line."""
    sk = {"entities": [e for i in range(k) for e in square(f"S{i}_", 3 * i, 0, 2)]}
    sk["entities"] += [pt("C", 0, -5), {"type": "circle", "id": "K", "c": "C", "r": 1.0},
                       pt("A1", 5, -5), pt("A2", 4, -4), pt("A3", 3, -3),
                       {"type": "arc", "id": "R", "c": "C", "p1": "A1", "p2": "A2"},
                       line("T", "A2", "A3"), line("Q", "O", "C", construction=True)]
    return sk


def _profile_text(sk):
    sk = copy.deepcopy(sk)
    sk["entities"] = [e for e in sk["entities"] if e.get("id") not in ("R", "T")]
    S.profile(Geometry(3), sk)


@pytest.mark.parametrize("work", [
    S.contours, S.paths, lambda sk: S.outlines(sk, open_too=True), S.bbox2,
    lambda sk: S.depths({"entities": [e for e in sk["entities"]
                                      if e.get("id") not in ("R", "T")]}),
    _profile_text,
])
def test_the_point_table_is_gathered_a_fixed_number_of_times_per_call(monkeypatch, work):
    calls = []
    gather = S.points

    def counted(sk):
        calls.append(1)
        return gather(sk)

    monkeypatch.setattr(S, "points", counted)
    counts = []
    for k in (2, 30):
        calls.clear()
        work(_many_shapes(k))
        counts.append(len(calls))
    assert counts[0] == counts[1] <= 2


# --------------------------------------------------------------------------
# text


@pytest.fixture
def empty_cache(monkeypatch):
    monkeypatch.setattr(S, "_TEXT_CACHE", {})
    return S


@pytest.mark.parametrize("text, loops, depth", [
    ("O", 2, [0, 1]), ("B", 3, None), ("8", 3, None), ("i", 2, [0, 0]), ("A", 2, None), ("%", 5, None)])
def test_letter_loops(empty_cache, text, loops, depth):
    e = {"type": "text", "id": "T", "text": text, "height": 10, "x": 0, "y": 0}
    assert len(S.text_outlines(e)) == loops
    if depth is not None:
        assert S.depths({"entities": [e]}) == depth


def test_text_placement_and_cache(empty_cache):
    e = {"type": "text", "id": "T", "text": "Hi", "height": 5, "x": 0, "y": 0, "angle": 0}
    first = S.text_outlines(e)
    first[0][:] = 99
    again = S.text_outlines(dict(e, id="U"))
    assert len(S._TEXT_CACHE) == 1 and not np.any(again[0] == 99)
    turned = S.text_outlines(dict(e, x=1, y=2, angle=90))
    for a, b in zip(again, turned):
        assert np.allclose(b, np.column_stack((1 - a[:, 1], 2 + a[:, 0])))
    S.text_outlines(dict(e, height=5.0))
    assert len(S._TEXT_CACHE) == 2


def test_dragging_a_text_does_not_grow_the_cache(empty_cache):
    e = {"type": "text", "id": "T", "text": "Qorvane", "height": 0.01}
    for k in range(40):
        S.text_outlines(dict(e, x=k * 1e-3, y=-k * 1e-3, angle=k))
    assert len(S._TEXT_CACHE) == 1


def test_text_refusals(empty_cache):
    assert S.text_outlines({"type": "text", "text": "   ", "height": 0}) == [] and S._TEXT_CACHE == {}
    with pytest.raises(ValueError, match="^text 'T': the height must be greater than zero$"):
        S.text_outlines({"type": "text", "id": "T", "text": "a", "height": 0})
    with pytest.raises(ValueError, match="^text 'None': the height must be greater than zero$"):
        S.text_outlines({"type": "text", "text": "a"})
    with pytest.raises(ValueError):
        S.text_outlines({"type": "text", "text": " ", "height": "abc"})
    assert S._TEXT_CACHE == {}
    lead = S.text_outlines({"type": "text", "text": "  i", "height": 1})
    plain = S.text_outlines({"type": "text", "text": "i", "height": 1})
    assert lead[0][:, 0].min() > plain[0][:, 0].min() + 0.2


# --------------------------------------------------------------------------
# check


@pytest.mark.parametrize("sk, open_ok, messages", [
    ({}, False, ["the sketch is empty: draw at least one closed shape"]),
    ({"entities": []}, True, ["the sketch is empty: draw at least one closed shape"]),
    ({"plane": "xy", "entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 1, "h": 1}]}, False,
     ["unknown sketch plane 'xy'"]),
    ({"plane": "xy", "frame": {"origin": [0, 0, 0], "u": [1, 0, 0], "v": [0, 1, 0]},
      "entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 1, "h": 1}]}, False, []),
    ({"entities": [pt("A", 1, 0), line("L", "O", "A")]}, False,
     ["the sketch has an open contour: close it, or make it construction geometry"]),
    ({"entities": [pt("A", 1, 0), line("L", "O", "A")]}, True, []),
    ({"entities": [pt("A", 1, 0), line("L", "O", "A"), {"type": "circle", "xc": 0, "yc": 0, "r": 1}]},
     False, ["the sketch has an open contour: close it, or make it construction geometry"]),
    ({"entities": [{"type": "text", "id": "T", "text": " ", "height": 1}]}, False,
     ["text 'T' has no letters", "the sketch is empty: draw at least one closed shape"]),
    ({"entities": [pt("A", 1, 0), line("L", "O", "A", construction=True),
                   {"type": "rectangle", "x": 0, "y": 0, "w": 0, "h": 1}]}, False,
     ["entity 3: rectangle: 'w' must be greater than zero", "rectangle: 'w' must be greater than zero"]),
    ({"entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 0, "h": 1, "construction": True}]}, False,
     ["entity 1: rectangle: 'w' must be greater than zero",
      "the sketch is empty: draw at least one closed shape"]),
    # hand-edited records: a sentence, not Python's words or a crash
    ({"entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 1, "h": 1, "radius": "round"}]},
     False, ["entity 1: rectangle: a value is missing or is not a number (could not convert "
             "string to float: 'round')", "could not convert string to float: 'round'"]),
    ({"entities": [pt("A", 1, 0), pt("B", 1, 1), line("L1", "O", "A"), line("L2", "A", "B"),
                   line("L3", "B", "O"), dict(pt("C", 0, 0), x=[2])]}, False,
     ["point 'C': its x is not a number"]),
    ({"entities": ["junk"]}, False, ["entity 1 of the sketch is not a record"]),
    ({"entities": "abc"}, False, ["the entities of the sketch are not a list"]),
    ({"entities": [{"type": ["line"]}]}, False,
     ["entity 1 of the sketch has a type that is not a text"]),
    ({"entities": [], "relations": 5}, False, ["the relations of the sketch are not a list"]),
    ("square", False, ["the sketch is not a record of entities"]),
])
def test_check(sk, open_ok, messages):
    before = copy.deepcopy(sk)
    assert S.check(sk, open_ok=open_ok) == messages
    assert sk == before


def _nan_circle(sk):
    S.add_circle(sk, S.add_point(sk, math.nan, 0.0), 1.0)


@pytest.mark.parametrize("draw, messages", [
    (_nan_circle, ["entity 1: point: 'x' must be finite"]),
    (lambda sk: S.add_circle(sk, S.add_point(sk, 0.0, 0.0), math.inf),
     ["entity 2: circle: 'r' must be finite"]),
    (lambda sk: S.rectangle(sk, 0.0, 0.0, 1.0, -math.inf),
     ["entity 3: point: 'y' must be finite", "entity 4: point: 'y' must be finite"]),
])
def test_a_primitive_with_a_number_that_is_not_finite_is_a_problem_of_the_sketch(draw, messages):
    # it passed, and its profile wrote nan or inf into the Gmsh script
    sk = S.new()
    draw(sk)
    assert S.check(sk) == messages


def test_the_build_refuses_a_sketch_whose_point_is_not_finite():
    sk = S.new()
    _nan_circle(sk)
    f = {"kind": "sketch", "name": "Disc", "op": "add", "params": {"sketch": sk}}
    with pytest.raises(ValueError, match="^sketch of 'Disc': entity 1: point: 'x' must be finite$"):
        G.geometry_from_spec({"source": "build", "features": [f]}, 2)


# --------------------------------------------------------------------------
# legacy conversion


def test_plain_sketch_converts_to_an_equal_copy():
    sk = {"plane": "XZ", "entities": [pt("P1", 0, 0), pt("P2", 1, 0), line("L1", "P1", "P2"),
                                      {"type": "text", "id": "T1", "text": "a", "height": 1},
                                      {"type": "circle", "id": "C1", "c": "P1", "r": 1}],
          "relations": [{"type": "horizontal", "items": ["L1"]}],
          "dims": [{"id": "D1", "type": "distance", "items": ["L1"], "value": 1.0}]}
    out = S.from_legacy(sk)
    assert out == sk
    out["entities"].append({})
    out["relations"][0]["type"] = "vertical"
    assert len(sk["entities"]) == 5 and sk["relations"][0]["type"] == "horizontal"
    assert S.from_legacy({}) == {"entities": [], "relations": [], "dims": []}


def test_rounded_rectangle_records():
    sk = {"entities": [{"type": "rectangle", "x": 0, "y": 0, "w": 0.1, "h": 0.05, "radius": 0.002}]}
    before = copy.deepcopy(sk)
    out = S.from_legacy(sk)
    assert sk == before
    r = 0.002
    starts = [(r, 0), (0.1, r), (0.1 - r, 0.05), (0, 0.05 - r)]
    ends = [(0, r), (0.1 - r, 0), (0.1, 0.05 - r), (r, 0.05)]
    centres = [(r, r), (0.1 - r, r), (0.1 - r, 0.05 - r), (r, 0.05 - r)]
    ents = out["entities"]
    pts = [(e["x"], e["y"]) for e in ents if e["type"] == "point"]
    assert np.allclose(pts[:8], starts + ends, atol=1e-15)
    assert np.allclose([pts[8 + k] for k in range(4)], centres, atol=1e-15)
    lines = [e for e in ents if e["type"] == "line"]
    assert [(e["p1"], e["p2"]) for e in lines] == [("P1", "P6"), ("P2", "P7"), ("P3", "P8"), ("P4", "P5")]
    arcs = [e for e in ents if e["type"] == "arc"]
    assert [(e["c"], e["p1"], e["p2"]) for e in arcs] == [
        ("P9", "P5", "P1"), ("P10", "P6", "P2"), ("P11", "P7", "P3"), ("P12", "P8", "P4")]
    assert [e["type"] for e in ents] == ["point"] * 8 + ["line"] * 4 + ["point", "arc"] * 4
    assert out["relations"] == [
        {"type": "tangent", "items": ["L4", "A1"]}, {"type": "tangent", "items": ["L1", "A1"]},
        {"type": "tangent", "items": ["L1", "A2"]}, {"type": "tangent", "items": ["L2", "A2"]},
        {"type": "tangent", "items": ["L2", "A3"]}, {"type": "tangent", "items": ["L3", "A3"]},
        {"type": "tangent", "items": ["L3", "A4"]}, {"type": "tangent", "items": ["L4", "A4"]},
        {"type": "horizontal", "items": ["L1"]}, {"type": "vertical", "items": ["L2"]},
        {"type": "horizontal", "items": ["L3"]}, {"type": "vertical", "items": ["L4"]}]
    assert out["dims"] == []


@pytest.mark.parametrize("shape, kinds", [
    ({"type": "circle", "xc": 0, "yc": 0, "r": 1}, ["circle"]),
    ({"type": "circle", "xc": "1", "yc": 0, "r": 1}, ["point", "circle"]),
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 1, "y2": 0, "r": 0.1}, ["point"] * 6 + ["line", "arc"] * 2),
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1}, ["point"] * 4 + ["line"] * 4),
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1, "radius": -1}, ["point"] * 4 + ["line"] * 4),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 4.5}, ["circle"] + ["point"] * 4 + ["line"] * 4),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 5, "radius": 0.1},
     ["point"] * 10 + ["line"] * 5 + ["point", "arc"] * 5),
    ({"type": "polygon", "points": [(0, 0), (0, 1), (1, 1), (1, 0), (0, 0)]}, ["point"] * 4 + ["line"] * 4),
    ({"type": "polygon", "points": [(0, 0), (1, 0), (2, 0), (2, 1), (1, 2), (1, 1), (0, 1)], "radius": 0.1},
     ["point"] * 13 + ["line"] * 7 + ["point", "arc"] * 6),
])
def test_every_shape_converts_and_solves_unchanged(shape, kinds):
    sk = {"entities": [shape]}
    out = S.from_legacy(sk)
    assert [e["type"] for e in out["entities"]] == kinds
    before = copy.deepcopy(out)
    assert sketch_settle.solve(out)["converged"]
    for a, b in zip(before["entities"], out["entities"]):
        for key in ("x", "y", "r"):
            if key in a:
                assert math.isclose(a[key], b[key], abs_tol=1e-12)
    assert S.check(out) == []
    sharp = dict(shape, radius=0) if (shape.get("radius") or 0) < 0 else shape
    assert math.isclose(abs(S._area(S.outlines(out)[0])), S.area(sharp), rel_tol=2e-3)


def test_clockwise_polygon_converts_counter_clockwise_and_errors_pass():
    out = S.from_legacy({"entities": [{"type": "polygon", "points": [(0, 0), (0, 1), (1, 1), (1, 0)]}]})
    assert (out["entities"][0]["x"], out["entities"][0]["y"]) == (1, 0)
    re_entrant = {"type": "polygon", "points": [(0, 0), (2, 0), (2, 1), (1, 1), (1, 2), (0, 2)], "radius": 0.25}
    out = S.from_legacy({"entities": [re_entrant]})
    arcs = [e for e in out["entities"] if e["type"] == "arc"]
    P = S.points(out)
    arc = arcs[3]
    assert np.allclose(P[arc["p1"]], (1, 1.25)) and np.allclose(P[arc["p2"]], (1.25, 1))
    for bad, message in (({"type": "ellipse"}, "'ellipse' has no corners"),
                         ({"type": "rectangle", "x": 0, "y": 0, "w": 1, "h": 1, "radius": 0.6},
                          "the corner radius is too large for the sides it joins"),
                         ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 2.4},
                          "regular polygon: at least 3 sides")):
        sk = {"entities": [bad]}
        with pytest.raises(ValueError) as info:
            S.from_legacy(sk)
        assert str(info.value) == message and sk == {"entities": [bad]}
    with pytest.raises(KeyError):
        S.from_legacy({"entities": [{"x": 0}]})


def test_chain_pieces_backwards_and_open_loops():
    sk = {"entities": [pt("A", 0, 0), pt("B", 1, 0), pt("C", 2, 1), pt("D", 0, 1)]}
    spline = {"type": "spline", "id": "S1", "pts": ["A", "B", "C"]}
    res = S._chain_contour(sk, [(spline, False)], closed=False)
    assert [tuple(p) for p in res["segs"][0][1]] == [(2, 1), (1, 0), (0, 0)]
    assert np.allclose(res["outline"][0], (2, 1)) and np.allclose(res["outline"][-1], (0, 0))
    ring = [(line("L1", "A", "B"), True), (line("L2", "B", "D"), True), (line("L3", "D", "A"), True)]
    assert len(S._chain_contour(sk, ring, closed=False)["outline"]) == 4
    assert len(S._chain_contour(sk, ring, closed=True)["outline"]) == 3
    assert S._chain_contour(sk, [(line("L2", "B", "D"), False), (line(None, "B", "A"), True)],
                            closed=False)["ids"] == ["L2", None]


@pytest.mark.parametrize("entities", [
    [pt("A", 10 ** 400, 0)],
    [{"type": "circle", "id": "C1", "c": "O", "r": 10 ** 400}],
], ids=["coordinate", "radius"])
def test_a_whole_number_beyond_the_floats_is_a_problem_of_the_sketch(entities):
    # OverflowError 'int too large to convert to float' came out of check
    msgs = S.check({"entities": entities})
    assert msgs and "int too large to convert to float" in msgs[-1]


# --------------------------------------------------------------------------
# patterns


def test_pattern_copies_take_the_smallest_free_ids_in_order():
    sk = S.new()
    _, lines = S.rectangle(sk, 0.0, 0.0, 1.0, 1.0)
    sk["entities"].append({"type": "point", "id": "P7", "x": 5.0, "y": 5.0})
    assert S.linear_pattern(sk, list(lines), (2.0, 0.0), 3) == [f"L{k}" for k in range(5, 13)]
    made = [e["id"] for e in sk["entities"] if e["type"] == "point"][5:]
    assert made == ["P5", "P6", "P8", "P9", "P10", "P11", "P12", "P13"]
    assert S.circular_pattern(sk, ["L1"], (0.0, 0.0), 2) == ["L13"]
    assert S.add_point(sk, 0.0, 0.0) == "P16"


def test_a_failed_pattern_leaves_the_ids_to_the_whole_sketch():
    sk = S.new()
    S.rectangle(sk, 0.0, 0.0, 1.0, 1.0)
    with pytest.raises(KeyError):
        S.linear_pattern(sk, ["L1", "nosuch"], (2.0, 0.0), 3)
    assert S._ID_RUNS == {}
    del sk["entities"][-1]
    assert S.new_id(sk, "L") == "L5" and S.new_id(sk, "P") == "P7"


@pytest.mark.parametrize("count, match", [
    (math.nan, r"^the number of instances must be a finite number, not nan$"),
    ("1e400", r"^the number of instances must be a finite number, not '1e400'$"),
    (10 ** 8, r"^a pattern of 100000000 instances of 4 entities needs about 240 GB of "
              r"memory, more than the 4 GB free on this computer: give fewer instances$"),
    (10 ** 400, r"^a pattern of 1000\d+ instances of 4 entities needs about .* GB of memory"),
])
@pytest.mark.parametrize("pattern", [
    lambda sk, ids, n: S.linear_pattern(sk, ids, (2.0, 0.0), n),
    lambda sk, ids, n: S.circular_pattern(sk, ids, (0.0, 0.0), n),
])
def test_a_pattern_count_that_cannot_be_made_is_refused_before_any_copy(
        monkeypatch, pattern, count, match):
    # nan and inf gave int()'s bare errors; 10**8 copies filled the memory copy by copy
    monkeypatch.setattr("qorvane.hostreport.available_ram", lambda: 4e9)
    sk = S.new()
    _, lines = S.rectangle(sk, 0.0, 0.0, 1.0, 1.0)
    before = copy.deepcopy(sk)
    with pytest.raises((ValueError, MemoryError), match=match):
        pattern(sk, list(lines), count)
    assert sk == before
