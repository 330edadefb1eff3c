"""Sketch editing operations: corner fillet and chamfer, crossings and trim, offsets,
mirror, copies and patterns, projection of model edges."""

import copy
import math

import numpy as np
import pytest

from qorvane import sketch as S
from qorvane import sketch_settle


def corner_sketch(first="x"):
    """Lines from the corner C at (0, 0) to (10, 0) and to (0, 10)."""
    sk = S.new()
    c, a, b = S.add_point(sk, 0, 0), S.add_point(sk, 10, 0), S.add_point(sk, 0, 10)
    if first == "x":
        S.add_line(sk, c, a)
        S.add_line(sk, b, c)
    else:
        S.add_line(sk, b, c)
        S.add_line(sk, c, a)
    return sk, c


def xy(sk, pid):
    return tuple(round(float(v), 12) + 0.0 for v in S.points(sk)[pid])


# --------------------------------------------------------------------------
# fillet and chamfer


@pytest.mark.parametrize("first", ["x", "y"])
def test_fillet_of_a_right_corner(first):
    sk, c = corner_sketch(first)
    arc = S.corner_fillet(sk, c, 2)
    e = S.entity(sk, arc)
    assert np.allclose(xy(sk, e["c"]), (2, 2))
    assert {xy(sk, e["p1"]), xy(sk, e["p2"])} == {(2.0, 0.0), (0.0, 2.0)}
    assert xy(sk, e["p1"]) == (0.0, 2.0)
    P = S.points(sk)
    assert np.isclose(S._arc_angles(P[e["c"]], P[e["p1"]], P[e["p2"]])[1], math.pi / 2)
    assert S._param(sk, e, (2 - math.sqrt(2), 2 - math.sqrt(2))) < 1
    assert c not in S.points(sk)
    lines = [x for x in sk["entities"] if x["type"] == "line"]
    ends = sorted(tuple(sorted((xy(sk, ln["p1"]), xy(sk, ln["p2"])))) for ln in lines)
    assert ends == [((0.0, 2.0), (0.0, 10.0)), ((2.0, 0.0), (10.0, 0.0))]
    assert [r["type"] for r in sk["relations"]] == ["tangent", "tangent"]
    assert sk["dims"][-1]["type"] == "radius" and sk["dims"][-1]["value"] == 2.0
    assert sketch_settle.solve(sk)["converged"]


@pytest.mark.parametrize("op, value, message", [
    ("fillet", 10, "the radius is too large for the lines it joins"),
    ("chamfer", 10, "the chamfer is too large for the lines it joins"),
    # a fillet of radius 0 or less added its points and arc and then failed on its dimension,
    # leaving them; a chamfer of 0 made a line of no length, a negative one a crossing
    ("fillet", 0, "the radius must be greater than zero"),
    ("fillet", -2, "the radius must be greater than zero"),
    ("fillet", math.nan, "the radius must be greater than zero"),
    ("chamfer", 0, "the chamfer distance must be greater than zero"),
    ("chamfer", -3, "the chamfer distance must be greater than zero"),
    ("chamfer", math.nan, "the chamfer distance must be greater than zero"),
])
def test_corner_limits(op, value, message):
    sk, c = corner_sketch()
    before = copy.deepcopy(sk)
    fn = S.corner_fillet if op == "fillet" else S.corner_chamfer
    with pytest.raises(ValueError) as info:
        fn(sk, c, value)
    assert str(info.value) == message and sk == before
    fn(sk, c, 9.99)


def test_chamfer_and_refused_corners():
    sk, c = corner_sketch()
    ln = S.corner_chamfer(sk, c, 3)
    e = S.entity(sk, ln)
    assert (xy(sk, e["p1"]), xy(sk, e["p2"])) == ((3.0, 0.0), (0.0, 3.0))
    assert sk.get("relations") is None or sk["relations"] == []
    sk = S.new()
    a, b, c = (S.add_point(sk, x, 0) for x in (0, 1, 2))
    S.add_line(sk, a, b)
    S.add_line(sk, b, c)
    with pytest.raises(ValueError, match="^the two lines are in line: there is no corner to round$"):
        S.corner_fillet(sk, b, 0.1)
    S.corner_chamfer(sk, b, 0.5)
    for pid in (a, "O"):
        with pytest.raises(ValueError, match="^pick a corner where exactly two lines meet$"):
            S.corner_fillet(sk, pid, 0.1)


def test_fillet_keeps_a_point_used_by_an_arc():
    sk, c = corner_sketch()
    S.add_arc(sk, S.add_point(sk, -1, -1), c, S.add_point(sk, -2, 0))
    S.relate(sk, "fix", c)
    S.corner_fillet(sk, c, 1)
    assert c in S.points(sk) and {"type": "fix", "items": [c]} in sk["relations"]


# --------------------------------------------------------------------------
# crossings and positions


def crossing_sketch():
    sk = S.new()
    for x1, y1, x2, y2 in ((0, 0, 2, 0), (1, -1, 1, 1), (-2, 0, 2, 0), (-2, 1, 2, 1)):
        S.add_line(sk, S.add_point(sk, x1, y1), S.add_point(sk, x2, y2))
    S.add_circle(sk, "O", 1)
    S.add_circle(sk, S.add_point(sk, 1, 0), 1)
    S.add_arc(sk, "O", S.add_point(sk, 1, 0), S.add_point(sk, 0, 1))
    return sk


@pytest.mark.parametrize("a, b, points", [
    ("L1", "L2", [(1, 0)]),
    ("L3", "C1", [(-1, 0), (1, 0)]),
    ("L4", "C1", [(0, 1), (0, 1)]),
    ("C1", "C2", [(0.5, math.sqrt(3) / 2), (0.5, -math.sqrt(3) / 2)]),
    ("C2", "C1", [(0.5, -math.sqrt(3) / 2), (0.5, math.sqrt(3) / 2)]),
    ("L1", "L3", []),
    ("C1", "A1", []),
    ("L3", "A1", [(1, 0)]),
])
def test_intersections(a, b, points):
    sk = crossing_sketch()
    got = S._intersections(sk, S.entity(sk, a), S.entity(sk, b))
    assert len(got) == len(points) and all(np.allclose(g, p) for g, p in zip(got, points))


def test_params():
    sk = crossing_sketch()
    c1, a1 = S.entity(sk, "C1"), S.entity(sk, "A1")
    assert [S._param(sk, c1, q) for q in ((1, 0), (0, 1), (-1, 0), (0, -1))] == [0, 0.25, 0.5, 0.75]
    assert np.isclose(S._param(sk, a1, (1, 1)), 0.5) and np.isclose(S._param(sk, a1, (-1, 0)), 2)
    assert S._line_params((0, 0), (2, 0), (1, 5)) == 0.5


# --------------------------------------------------------------------------
# trim


def trim_sketch():
    sk = S.new()
    S.add_line(sk, S.add_point(sk, 0, 0), S.add_point(sk, 10, 0))
    for x in (3, 7):
        S.add_line(sk, S.add_point(sk, x, -1), S.add_point(sk, x, 1))
    return sk


def test_trim_middle_splits_the_line():
    sk = trim_sketch()
    S.trim(sk, "L1", (5, 0.1))
    l1 = S.entity(sk, "L1")
    assert xy(sk, l1["p1"]) == (0, 0) and xy(sk, l1["p2"]) == (3, 0)
    piece = sk["entities"][-1]
    assert piece["type"] == "line" and piece["id"] == "L4"
    assert xy(sk, piece["p1"]) == (7, 0) and xy(sk, piece["p2"]) == (10, 0)
    assert sk["relations"] == [{"type": "coincident", "items": [l1["p2"], "L2"]},
                               {"type": "coincident", "items": [piece["p1"], "L3"]}]


@pytest.mark.parametrize("near, kept", [((1, 0), ((3, 0), (10, 0))), ((-5, 0), ((3, 0), (10, 0))),
                                        ((9, 0), ((0, 0), (7, 0)))])
def test_trim_end_pieces(near, kept):
    sk = trim_sketch()
    old = S.entity(sk, "L1")["p1" if near[0] < 5 else "p2"]
    S.trim(sk, "L1", near)
    l1 = S.entity(sk, "L1")
    assert (xy(sk, l1["p1"]), xy(sk, l1["p2"])) == kept
    assert old not in S.points(sk)


def test_trim_deletes_uncut_entities_and_turns_circles_into_arcs():
    sk = S.new()
    S.rectangle(sk, 0, 0, 1, 1)
    S.trim(sk, "L1", (0.5, 0))
    assert all(e["id"] != "L1" for e in sk["entities"])
    sk = S.new()
    c = S.add_circle(sk, "O", 1)
    S.dimension(sk, "radius", [c], 1)
    for t in (0.1, 0.6):
        a = 2 * math.pi * t
        S.add_line(sk, S.add_point(sk, 0, 0), S.add_point(sk, 2 * math.cos(a), 2 * math.sin(a)))
    S.trim(sk, c, (math.cos(0.6 * math.pi), math.sin(0.6 * math.pi)))
    arc = sk["entities"][-1]
    assert arc["type"] == "arc" and arc["c"] == "O" and not any(e["id"] == c for e in sk["entities"])
    P = S.points(sk)
    assert np.isclose(math.atan2(*P[arc["p1"]][::-1]) % (2 * math.pi), 1.2 * math.pi)
    assert np.isclose(math.atan2(*P[arc["p2"]][::-1]), 0.2 * math.pi)
    assert sk["dims"][0]["items"] == [arc["id"]]
    with pytest.raises(ValueError, match="^only lines, arcs and circles can be trimmed$"):
        S.trim(sk, "P1", (0, 0))


# --------------------------------------------------------------------------
# offset of chains


def test_offset_of_lines_and_loops():
    sk = S.new()
    S.add_line(sk, S.add_point(sk, 0, 0), S.add_point(sk, 10, 0))
    (ln,) = S.offset_entities(sk, ["L1"], 2)
    e = S.entity(sk, ln)
    assert (xy(sk, e["p1"]), xy(sk, e["p2"])) == ((0, 2), (10, 2))
    sk = S.new()
    _, lids = S.rectangle(sk, 0, 0, 4, 2)
    n = len(sk["entities"])
    new = S.offset_entities(sk, lids, 0.5)
    assert len(new) == 4 and len(sk["entities"]) == n + 8
    assert S.entity(sk, new[-1])["p2"] == S.entity(sk, new[0])["p1"]
    box = S.bbox2({"entities": sk["entities"][n:]})
    assert np.allclose(np.vstack(box), [(0.5, 0.5), (3.5, 1.5)])
    with pytest.raises(ValueError, match="a side vanishes"):
        S.offset_entities(sk, lids, 1)


def test_offset_merges_arc_pieces_and_circles():
    sk = S.new()
    S.add_arc(sk, "O", S.add_point(sk, 1, 0), S.add_point(sk, -1, -0.001))
    ids = S.offset_entities(sk, ["A1"], 0.5)
    (arc,) = [S.entity(sk, i) for i in ids]
    assert arc["type"] == "arc" and np.isclose(np.linalg.norm(S.points(sk)[arc["p1"]]), 0.5)
    sk = S.new()
    c = S.add_circle(sk, "O", 5)
    (new,) = S.offset_entities(sk, [c], 2)
    assert S.entity(sk, new)["r"] == 3 and S.entity(sk, new)["c"] == "O"
    before = copy.deepcopy(sk)
    with pytest.raises(ValueError, match="^the offset is larger than the radius of a circle in the contour$"):
        S.offset_entities(sk, [c], 5)
    with pytest.raises(ValueError, match="^pick one connected chain of lines and arcs to offset$"):
        S.offset_entities(sk, [c, new], 1)
    assert sk == before


# --------------------------------------------------------------------------
# mirror


def test_mirror_line_and_relations():
    sk = S.new()
    axis = S.add_line(sk, "O", S.add_point(sk, 0, 1), construction=True)
    ln = S.add_line(sk, S.add_point(sk, 1, 1), S.add_point(sk, 3, 2))
    (img,) = S.mirror_entities(sk, [ln], axis)
    e = S.entity(sk, img)
    assert (xy(sk, e["p1"]), xy(sk, e["p2"])) == ((-1, 1), (-3, 2))
    assert [r["items"] for r in sk["relations"]] == [["P2", e["p1"], axis], ["P3", e["p2"], axis]]
    with pytest.raises(ValueError, match="^mirror about a line$"):
        S.mirror_entities(sk, [ln], "P1")


def test_mirrored_half_outline_closes_when_the_solver_put_its_ends_on_the_line():
    sk = S.new()
    axis = S.add_line(sk, S.add_point(sk, 0, -1), S.add_point(sk, 0, 1), construction=True)
    S.relate(sk, "vertical", axis)
    a, b, c = S.add_point(sk, 0.1, 0.0), S.add_point(sk, 0.4, 0.1), S.add_point(sk, -0.2, 0.5)
    half = [S.add_line(sk, a, b), S.add_line(sk, b, c)]
    for p in (a, c):
        S.relate(sk, "coincident", p, axis)
    assert sketch_settle.solve(sk)["converged"]
    # a solve may stop anywhere within its tolerance: leave the ends a little off
    for p, dx in ((a, 3e-12), (c, -2e-12)):
        S.entity(sk, p)["x"] += dx
    P = S.points(sk)
    u = (P["P2"] - P["P1"]) / np.linalg.norm(P["P2"] - P["P1"])
    off = [abs(np.cross(P[p] - P["P1"], u)) for p in (a, c)]
    assert max(off) > 1.5e-12
    S.mirror_entities(sk, half, axis)
    closed, open_ = S._contours(sk)
    assert len(closed) == 1 and open_ == [] and S.check(sk) == []
    assert len(closed[0]["ids"]) == 4


# --------------------------------------------------------------------------
# copies and patterns


def test_copies_keep_joins_and_sizes():
    sk = S.new()
    p = S.add_point(sk, 1, 0)
    l1 = S.add_line(sk, "O", p)
    l2 = S.add_line(sk, p, S.add_point(sk, 1, 1))
    n = len([e for e in sk["entities"] if e["type"] == "point"])
    new = S.copy_entities(sk, [l1, l2, p], lambda q: q + (5, 0))
    assert len([e for e in sk["entities"] if e["type"] == "point"]) == n + 3
    assert new[2] == S.entity(sk, new[0])["p2"]
    assert [r["items"] for r in sk["relations"]] == [[l1, new[0]], [l2, new[1]]]
    assert S.entity(sk, new[0])["p1"] != "O"


def test_linear_and_circular_patterns():
    sk = S.new()
    c = S.add_circle(sk, S.add_point(sk, 2, 0), 0.5)
    ids = S.linear_pattern(sk, [c], (10, 0), 4)
    assert [xy(sk, S.entity(sk, i)["c"]) for i in ids] == [(12, 0), (22, 0), (32, 0)]
    sk = S.new()
    c = S.add_circle(sk, S.add_point(sk, 1, 0), 0.1)
    ids = S.circular_pattern(sk, [c], (0, 0), 6, -360)
    angles = [math.degrees(math.atan2(*S.points(sk)[S.entity(sk, i)["c"]][::-1])) % 360 for i in ids]
    assert np.allclose(angles, [300, 240, 180, 120, 60])
    for args, message in (((1, 360), "a pattern needs at least 2 instances"),
                          ((3, 360.0000001), "the angle must be more than 0 and at most 360 degrees"),
                          ((3, 0), "the angle must be more than 0 and at most 360 degrees")):
        with pytest.raises(ValueError) as info:
            S.circular_pattern(sk, [c], (0, 0), *args)
        assert str(info.value) == message
    assert len(S.circular_pattern(sk, [c], (0, 0), 2, 359.9999999995)) == 1
    with pytest.raises(ValueError, match="^the pattern needs a spacing$"):
        S.linear_pattern(sk, [c], (0, 0), 3)


# --------------------------------------------------------------------------
# projection


def test_projection_of_a_quarter_circle_and_of_lines():
    for order in (1, -1):
        sk = S.new()
        t = np.linspace(0, math.pi / 2, 5)[::order]
        (arc,) = S.project_polyline(sk, np.column_stack((np.cos(t), np.sin(t), np.full(5, 3.0))))
        e = S.entity(sk, arc)
        assert e["type"] == "arc" and np.allclose(xy(sk, e["c"]), (0, 0), atol=1e-12)
        assert np.allclose(xy(sk, e["p1"]), (1, 0)) and np.allclose(xy(sk, e["p2"]), (0, 1))
    sk = S.new("XZ")
    t = np.linspace(0, 2 * math.pi, 13)
    (c,) = S.project_polyline(sk, np.column_stack((2 + np.cos(t), np.full(13, 5.0), np.sin(t))))
    assert S.entity(sk, c)["type"] == "circle" and np.isclose(S.entity(sk, c)["r"], 1)
    sk = S.new()
    assert len(S.project_polyline(sk, [(x, 0, 0) for x in range(5)])) == 1
    sq = [(0, 0), (0.5, 0), (1, 0), (1, 0.5), (1, 1), (0.5, 1), (0, 1), (0, 0.5), (0, 0)]
    sk = S.new()
    assert len(S.project_polyline(sk, [(x, y, 0) for x, y in sq])) == 5


def test_mirror_tolerance_follows_the_sketch_size_not_its_distance_from_the_origin():
    sk = S.new()
    axis = S.add_line(sk, S.add_point(sk, 1000, 999), S.add_point(sk, 1000, 1001), construction=True)
    near = S.add_point(sk, 1000 + 1e-6, 1000)
    (img,) = S.mirror_entities(sk, [near], axis)
    assert img != near and np.isclose(S.points(sk)[img][0], 1000 - 1e-6)
    on = S.add_point(sk, 1000 + 1e-8, 1000.5)
    assert S.mirror_entities(sk, [on], axis) == [on]
