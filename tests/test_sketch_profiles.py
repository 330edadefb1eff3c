"""Sketch profiles: loop statements, region surfaces in the real Gmsh, segment offsets,
thickening, wires."""

import collections
import math
import re

import numpy as np
import pytest

from qorvane import naca
from qorvane import sketch as S
from qorvane.geometry import Geometry

from ._sketch_gmsh import needs_gmsh, occ_model, surface_area

A = np.array


def seg_eq(s, t):
    """Segments equal kind by kind, points to 1e-12."""
    if s[0] != t[0] or len(s) != len(t):
        return False
    for x, y in zip(s[1:], t[1:]):
        if not np.allclose(np.asarray(x, dtype=float), np.asarray(y, dtype=float), atol=1e-12, rtol=0):
            return False
    return True


def chain_eq(a, b):
    return len(a) == len(b) and all(seg_eq(s, t) for s, t in zip(a, b))


# --------------------------------------------------------------------------
# loop statements


def test_loop_worked_example_byte_for_byte():
    g = Geometry()
    for _ in range(3):
        g._var()
    chain = [("line", (0, 0), (1, 0)), ("arc", (1, 0), (1, 1), (2, 1)),
             ("spline", [(2, 1), (1, 2), (0, 0)])]
    n_shapes = g._n_shapes
    shape = S._loop(g, chain)
    assert g._lines[-1] == " ".join([
        "s4p[] = {}; s4c[] = {};",
        "k = newp; Point(k) = {0.0, 0.0, 0.0}; s4p[] += k;",
        "k = newp; Point(k) = {1.0, 0.0, 0.0}; s4p[] += k;",
        "k = newc; Line(k) = {s4p[0], s4p[1]}; s4c[] += k;",
        "k = newp; Point(k) = {1.0, 1.0, 0.0}; s4p[] += k;",
        "k = newp; Point(k) = {2.0, 1.0, 0.0}; s4p[] += k;",
        "k = newc; Circle(k) = {s4p[1], s4p[2], s4p[3]}; s4c[] += k;",
        "k = newp; Point(k) = {1.0, 2.0, 0.0}; s4p[] += k;",
        "k = newc; Spline(k) = {s4p[3], s4p[4], s4p[0]}; s4c[] += k;",
        "k = newcl; Curve Loop(k) = {s4c[]}; t = news; Plane Surface(t) = {k}; s4[] = {t};"])
    assert (shape.var, shape.dim, g._n_shapes) == ("s4", 2, n_shapes + 1)
    wire = S._loop(g, chain, surface=False)
    assert (wire.var, wire.dim, g._n_shapes) == ("s5c", 1, n_shapes + 1)
    assert "Curve Loop" not in g._lines[-1] and g._lines[-1].count("Point") == 5


def test_loop_points_circle_transform_and_failures():
    g = Geometry()
    S._loop(g, [("line", (1000, 0), (1000 + 5e-10, 0)), ("line", (0, 0), (2e-12, 0))], surface=False)
    assert g._lines[-1].count("newp") == 3
    g = Geometry()
    S._loop(g, [("circle", (0, 0), 1.0)])
    assert g._lines[-1].count("newp") == 4 and g._lines[-1].count("Circle(k)") == 3
    seen = []
    g = Geometry()
    S._loop(g, [("line", (0, 0), (1, 0)), ("line", (1, 0), (0, 0))], False,
            lambda p: seen.append(tuple(p)) or (p[0], p[1], 7))
    assert seen == [(0, 0), (1, 0)] and "{0.0, 0.0, 7.0}" in g._lines[-1]
    n = len(g._lines)
    with pytest.raises(ValueError, match="^unknown segment 'ellipse'$"):
        S._loop(g, [("line", (0, 0), (1, 0)), ("ellipse",)])
    assert len(g._lines) == n


@pytest.mark.parametrize("scale", [1.0, 1000.0])
def test_loop_points_within_their_bound_are_the_first_such_point(scale):
    # copies of points moved by about their bound 1e-12 (1 + |p|), either way across
    # any grid the points may be sorted into
    rng = np.random.default_rng(7)
    base = scale * np.column_stack((np.cos(np.arange(60)), np.sin(np.arange(60))))
    bound = 1e-12 * (1 + scale)
    P = np.vstack([base] + [base + rng.uniform(-1.6, 1.6, base.shape) * bound for _ in range(3)])
    P = P[rng.permutation(len(P))]
    g = Geometry()
    S._loop(g, [("line", P[k], P[k + 1]) for k in range(len(P) - 1)], surface=False)
    got = [int(i) for refs in re.findall(r"Line\(k\) = \{([^}]*)\}", g._lines[-1])
           for i in re.findall(r"p\[(\d+)\]", refs)]
    table, want = [], []
    for k in [0] + [i for k in range(1, len(P) - 1) for i in (k, k)] + [len(P) - 1]:
        q = P[k]
        b = 1e-12 * (1 + np.linalg.norm(q))
        i = next((i for i, t in enumerate(table) if np.linalg.norm(t - q) <= b), None)
        if i is None:
            table.append(q)
            i = len(table) - 1
        want.append(i)
    assert got == want
    assert len(base) < len(table) < len(P)
    assert g._lines[-1].count("newp") == len(table)


# --------------------------------------------------------------------------
# profile surfaces in Gmsh


def rect(x, y, w, h):
    return {"type": "rectangle", "x": x, "y": y, "w": w, "h": h}


@needs_gmsh
@pytest.mark.parametrize("entities, area", [
    ([rect(0, 0, 0.1, 0.05), {"type": "circle", "xc": 0.05, "yc": 0.025, "r": 0.01}],
     0.005 - math.pi * 1e-4),
    ([rect(0, 0, 1, 1), rect(0.1, 0.1, 0.8, 0.8), rect(0.2, 0.2, 0.6, 0.6), rect(0.3, 0.3, 0.4, 0.4)],
     1 - 0.64 + 0.36 - 0.16),
    ([{"type": "slot", "x1": 0, "y1": 0, "x2": 1, "y2": 0, "r": 0.1}], 0.2 + 0.01 * math.pi),
    ([dict(rect(0, 0, 0.1, 0.05), radius=0.002)], 0.005 - (4 - math.pi) * 0.002 ** 2),
    ([rect(0, 0, 1, 1), rect(2, 0, 1, 2)], 3.0),
    # three plates, each with a hole holding an island, and two overlapping squares
    ([r for i in range(3) for r in (rect(3 * i, 0, 2, 2), rect(3 * i + 0.5, 0.5, 1, 1),
                                    rect(3 * i + 0.75, 0.75, 0.5, 0.5))]
     + [rect(10, 0, 1, 1), rect(10.5, 0.5, 1, 1)], 3 * (4 - 1 + 0.25) + 1.75),
    ([{"type": "polygon", "points": [(0, 0), (0, 1), (1, 1), (1, 0)], "radius": 0.1}],
     1 - (4 - math.pi) * 0.01),
])
def test_profile_areas_in_gmsh(entities, area):
    g = Geometry()
    S.profile(g, {"entities": entities}, place=False)
    assert math.isclose(surface_area(g), area, rel_tol=1e-9)


@needs_gmsh
def test_converted_rounded_rectangle_and_line_loops_with_a_hole():
    legacy = {"entities": [dict(rect(0, 0, 0.1, 0.05), radius=0.002)]}
    g = Geometry()
    S.profile(g, S.from_legacy(legacy), place=False)
    assert math.isclose(surface_area(g), 0.005 - (4 - math.pi) * 0.002 ** 2, rel_tol=1e-9)
    sk = S.new("XZ", 0.2)
    S.rectangle(sk, 0, 0, 0.1, 0.05)
    S.add_circle(sk, S.add_point(sk, 0.05, 0.025), 0.01)
    g = Geometry()
    shape = S.profile(g, sk)
    with occ_model(g) as gmsh:
        box = gmsh.model.getBoundingBox(-1, -1)
        mass = sum(gmsh.model.occ.getMass(2, t) for _, t in gmsh.model.getEntities(2))
    assert shape.dim == 2
    assert np.allclose(box, [0, 0.2, 0, 0.1, 0.2, 0.05], atol=1e-6)
    assert math.isclose(mass, 0.005 - math.pi * 1e-4, rel_tol=1e-9)


def _square_with_hole():
    sk = S.new()
    S.rectangle(sk, 0, 0, 2, 2)
    S.circle(sk, 1, 1, 0.5)
    return sk


def _two_squares():
    sk = S.new()
    S.rectangle(sk, 0, 0, 1, 1)
    S.rectangle(sk, 3, 0, 1, 1)
    return sk


@pytest.mark.parametrize("make", [_square_with_hole, _two_squares])
def test_contours_asked_again_are_the_same_and_the_callers_own(make):
    with S.contours_remembered():
        _contours_asked_again(make)


def _contours_asked_again(make):
    sk = make()
    first = S.contours(sk)
    kept = [c["outline"].copy() for c in first]
    for c in first:  # a caller that writes into what it got
        c["outline"] += 7.0
        for seg in c["segs"] or []:
            for x in seg[1:]:
                if isinstance(x, np.ndarray):
                    x += 7.0
    again = S.contours(sk)
    assert len(again) == len(first)
    for c, outline, fresh in zip(again, kept, S._contours_of(sk)[0]):
        assert np.array_equal(c["outline"], outline)
        assert chain_eq(c["segs"] or [], fresh["segs"] or [])
    # a changed sketch is worked out anew
    sk["entities"][1]["x"] = float(sk["entities"][1]["x"]) + 0.25
    moved = S.contours(sk)
    assert any(not np.array_equal(a["outline"], b["outline"]) for a, b in zip(moved, again))
    assert all(np.array_equal(a["outline"], b["outline"])
               for a, b in zip(moved, S._contours_of(sk)[0]))


def _placed_nested():
    sk = S.new("XZ", 0.25)
    S.rectangle(sk, 0, 0, 2, 2)
    S.circle(sk, 1, 1, 0.5)
    S.rectangle(sk, 0.9, 0.9, 0.2, 0.2)
    return sk


def _state(g):
    return list(g._lines), g._n, g._n_shapes


@pytest.mark.parametrize("make", [_square_with_hole, _two_squares, _placed_nested])
@pytest.mark.parametrize("before", [0, 3])
def test_a_profile_written_again_is_the_same_and_not_worked_out_again(make, before,
                                                                      monkeypatch):
    # what a build from scratch writes: each geometry after `before` other shapes
    def fresh(place=True):
        g = Geometry(3)
        for _ in range(before):
            g.box(0, 0, 0, 1, 1, 1)
        shape = S.profile(g, make(), place=place)
        return _state(g), (shape.var, shape.dim)

    want = {place: fresh(place) for place in (True, False)}
    monkeypatch.setattr(S, "_profile_memo", collections.OrderedDict())  # what other tests left
    calls = []
    work = S._profile
    monkeypatch.setattr(S, "_profile", lambda *a: calls.append(1) or work(*a))
    with S.contours_remembered():
        got = {}
        for place in (True, False, True, False):
            got[place] = fresh(place)
            assert got[place] == want[place]
        assert len(calls) == 2  # once per placement; the equal sketches of later builds reuse it
        # a different count of shapes before it, or a changed sketch, is worked out anew
        g = Geometry(3)
        g.box(0, 0, 0, 1, 1, 1)
        g.box(0, 0, 0, 1, 1, 1)
        S.profile(g, make())
        sk = make()
        sk["entities"][0]["x"] = float(sk["entities"][0]["x"]) - 0.5
        h = Geometry(3)
        S.profile(h, sk)
    assert len(calls) == 4
    calls.clear()
    g2, h2 = Geometry(3), Geometry(3)
    g2.box(0, 0, 0, 1, 1, 1)
    g2.box(0, 0, 0, 1, 1, 1)
    S.profile(g2, make())
    S.profile(h2, sk)
    assert _state(g) == _state(g2) and _state(h) == _state(h2)


def test_a_check_asked_again_is_the_callers_own():
    bad = S.new()
    S.rectangle(bad, 0, 0, 1, 1)
    bad["entities"].append({"type": "line", "id": "Lx", "a": "P1", "b": "P3"})
    with S.contours_remembered():
        first = S.check(bad)
        assert first
        kept = list(first)
        first.append("a caller's own sentence")
        assert S.check(bad) == kept
        assert S.check(bad, open_ok=True) == S._check(bad, True)
        assert S.check(_two_squares()) == []


def test_a_box_asked_again_is_the_callers_own():
    sk = _placed_nested()
    want = S.bbox(sk)
    with S.contours_remembered():
        lo, hi = S.bbox(sk)
        lo[2] = hi[2] = 99.0  # a caller that widens what it got
        again = S.bbox(_placed_nested())
        sk["entities"][1]["x"] = float(sk["entities"][1]["x"]) + 5.0
        moved = S.bbox(sk)
    assert all(np.array_equal(a, b) for a, b in zip(again, want))
    assert all(np.array_equal(a, b) for a, b in zip(moved, S.bbox(sk)))
    assert not np.array_equal(moved[1], want[1])


def test_profile_statement_order_and_refusal():
    g = Geometry()
    sk = {"entities": [rect(0, 0, 1, 1), rect(0.1, 0.1, 0.8, 0.8), rect(0.2, 0.2, 0.6, 0.6),
                       rect(0.3, 0.3, 0.4, 0.4)]}
    shape = S.profile(g, sk, place=False)
    ops = [ln.split(" = ")[1].split("{")[0] for ln in g._lines if "Boolean" in ln]
    assert ops == ["BooleanDifference", "BooleanUnion", "BooleanDifference"] and shape.var == "s7"
    g = Geometry()
    S.profile(g, {"entities": [rect(0, 0, 1, 1), {"type": "circle", "xc": 5, "yc": 0, "r": 1}]}, place=False)
    assert g._lines[-3:-1] == ["t = news; Rectangle(t) = {0.0, 0.0, 0.0, 1.0, 1.0}; s1[] = {t};",
                               "t = news; Disk(t) = {5.0, 0.0, 0.0, 1.0, 1.0}; s2[] = {t};"]
    assert g._lines[-1] == "s3[] = BooleanUnion{ Surface{s1[]}; Delete; }{ Surface{s2[]}; Delete; };"
    n = len(g._lines)
    with pytest.raises(ValueError, match="^the sketch is empty: draw at least one closed shape$"):
        S.profile(g, {})
    assert len(g._lines) == n


@pytest.mark.parametrize("n", [3, 40])
def test_the_regions_of_each_level_are_joined_in_one_statement(n):
    g = Geometry()
    ents = [r for i in range(n) for r in (rect(3 * i, 0, 2, 2), rect(3 * i + 0.5, 0.5, 1, 1),
                                          rect(3 * i + 0.75, 0.75, 0.5, 0.5))]
    shape = S.profile(g, {"entities": ents}, place=False)
    joins = [ln for ln in g._lines if "Boolean" in ln]
    assert [ln.split(" = ")[1].split("{")[0] for ln in joins] == [
        "BooleanUnion", "BooleanUnion", "BooleanDifference", "BooleanUnion", "BooleanUnion"]
    # plates, holes and islands: the first region of a level is the object, the rest tools
    for line, first in zip((joins[0], joins[1], joins[3]), (1, n + 2, 2 * n + 4)):
        want = [f"s{first + i}" for i in range(n)]
        assert re.findall(r"Surface\{(s\d+)\[\]\}", line) == want
        assert line.count("Delete;") == 2
    assert shape.var == f"s{3 * n + 5}" and joins[-1].startswith(shape.var + "[] = ")


def test_slot_and_rounded_corner_chains():
    g = Geometry()
    S._profile_entity(g, {"type": "slot", "x1": 0, "y1": 0, "x2": 1, "y2": 0, "r": 0.1})
    line = g._lines[-1]
    assert "{0.0, -0.1, 0.0}" in line and "{1.1, 0.0, 0.0}" in line and "{-0.1, 0.0, 0.0}" in line
    assert line.count("Circle(k)") == 4 and line.count("Line(k)") == 2
    g = Geometry()
    S._profile_entity(g, dict(rect(0, 0, 1, 1), radius=0.5))
    assert g._lines[-1].count("Line(k)") == 0 and g._lines[-1].count("Circle(k)") == 4
    with pytest.raises(ValueError, match="^slot: the two centres coincide \\(use a circle\\)$"):
        S._profile_entity(g, {"type": "slot", "x1": 0, "y1": 0, "x2": 0, "y2": 0, "r": 0.1})


# --------------------------------------------------------------------------
# segment offset and intersection

Q = ("arc", (1, 0), (0, 0), (0, 1))


def test_segment_offsets():
    assert S._seg_dir(Q) == 1 and S._seg_dir(("arc", (0, 1), (0, 0), (1, 0))) == -1
    assert seg_eq(S._offset_seg(("line", (0, 0), (2, 0)), 0.5), ("line", (0, 0.5), (2, 0.5)))
    assert seg_eq(S._offset_seg(("line", (0, 0), (2, 0)), -0.5), ("line", (0, -0.5), (2, -0.5)))
    assert seg_eq(S._offset_seg(Q, 0.25), ("arc", (0.75, 0), (0, 0), (0, 0.75)))
    assert seg_eq(S._offset_seg(("arc", (0, 1), (0, 0), (1, 0)), 0.25), ("arc", (0, 1.25), (0, 0), (1.25, 0)))
    assert np.isclose(np.linalg.norm(S._offset_seg(Q, 0.999)[1]), 0.001)
    c = A([0.0, 0.0])
    assert S._offset_seg(("circle", c, 1.0), 0.75)[1] is c
    assert S._offset_seg(("circle", c, 1.0), -1)[2] == 2


@pytest.mark.parametrize("seg, s, message", [
    (Q, 1, "the offset is larger than the radius of an arc in the contour"),
    (Q, 1 - 1e-13, "the offset is larger than the radius of an arc in the contour"),
    (("circle", (0, 0), 1.0), 1, "the offset is larger than the radius of a circle in the contour"),
    (("spline", [(0, 0), (1, 1)]), 0, "splines cannot be offset (draft and ribs need lines and arcs)"),
])
def test_segment_offset_refusals(seg, s, message):
    with pytest.raises(ValueError) as info:
        S._offset_seg(seg, s)
    assert str(info.value) == message


@pytest.mark.parametrize("s1, s2, near, point", [
    (("line", (0, 0), (1, 0)), ("line", (2, 1), (2, 3)), (0, 0), (2, 0)),
    (("line", (0, 0), (1, 0)), ("line", (1, 0.5), (2, 0.5)), (0, 0), (1, 0.25)),
    (("line", (-2, 0), (2, 0)), Q, (0.9, 0.1), (1, 0)),
    (("line", (-2, 0), (2, 0)), Q, (0, 5), (-1, 0)),
    (("line", (2, 0), (-2, 0)), Q, (0, 5), (1, 0)),
    (("line", (-2, 2), (2, 2)), Q, (0, 0), (0, 2)),
    (Q, ("arc", (1, 1), (1, 0), (0, 0)), (0.5, 1), (0.5, math.sqrt(3) / 2)),
    (Q, ("arc", (1, 1), (1, 0), (0, 0)), (0.5, -1), (0.5, -math.sqrt(3) / 2)),
    (Q, ("arc", (1, 1), (1, 0), (0, 0)), (0.5, 0), (0.5, math.sqrt(3) / 2)),
    (Q, ("arc", (2, 0), (0, 0), (0, 2)), (0, 0), (1, 0.5)),
    (Q, ("arc", (4, 0), (3, 0), (3, 1)), (0, 0), (1.5, 0)),
])
def test_intersect(s1, s2, near, point):
    assert np.allclose(S._intersect(s1, s2, near), point, atol=1e-12)


# --------------------------------------------------------------------------
# chain offset, reversal, area, thickening

SQUARE = [("line", (0, 0), (2, 0)), ("line", (2, 0), (2, 2)), ("line", (2, 2), (0, 2)), ("line", (0, 2), (0, 0))]


def lines_through(*pts):
    return [("line", a, b) for a, b in zip(pts, pts[1:])]


def test_chain_offsets():
    assert S.offset_segments([], 1, True) == [] and S.offset_segments([], 1, False) == []
    assert chain_eq(S.offset_segments(SQUARE, 0.5, True),
                    lines_through((0.5, 0.5), (1.5, 0.5), (1.5, 1.5), (0.5, 1.5), (0.5, 0.5)))
    assert chain_eq(S.offset_segments(SQUARE, -0.5, True),
                    lines_through((-0.5, -0.5), (2.5, -0.5), (2.5, 2.5), (-0.5, 2.5), (-0.5, -0.5)))
    L = [("line", (0, 0), (2, 0)), ("line", (2, 0), (2, 2))]
    assert chain_eq(S.offset_segments(L, 0.5, False), lines_through((0, 0.5), (1.5, 0.5), (1.5, 2)))
    assert chain_eq(S.offset_segments(L, -0.5, False), lines_through((0, -0.5), (2.5, -0.5), (2.5, 2)))
    tangent = [("line", (0, 0), (1, 0)), ("arc", (1, 0), (1, 1), (2, 1))]
    assert chain_eq(S.offset_segments(tangent, 0.25, False),
                    [("line", (0, 0.25), (1, 0.25)), ("arc", (1, 0.25), (1, 1), (1.75, 1))])
    out = S.offset_segments(SQUARE, 0.5, True)
    assert out[0][2] is out[1][1]
    circle = S.offset_segments([("circle", (0, 0), 1.0)], 0.25, False)
    assert circle[0][0] == "circle" and circle[0][2] == 0.75


@pytest.mark.parametrize("segs, s, message", [
    (SQUARE, 1, "the offset is too large for this contour (a side vanishes)"),
    ([Q, ("line", (0, 1), (-1, 0)), ("line", (-1, 0), (1, 0))], 0.5,
     "the offset is too large for this contour (an arc vanishes)"),
    ([("circle", (0, 0), 1.0)], 1, "the offset is larger than the radius of a circle in the contour"),
])
def test_chain_offset_refusals(segs, s, message):
    with pytest.raises(ValueError) as info:
        S.offset_segments(segs, s, True)
    assert str(info.value) == message


def test_reversal_and_signed_area():
    a, b, c, d = A([0.0, 0]), A([1.0, 0]), A([1.0, 1]), A([2.0, 1])
    r = S.reversed_segments([("line", a, b), ("arc", b, c, d)])
    assert r[0] == ("arc", d, c, b) and r[1][1] is b and r[1][2] is a
    assert S.reversed_segments(r)[0][1] is a
    assert math.isclose(S._signed_area(SQUARE), 4.0) and math.isclose(S._signed_area(S.reversed_segments(SQUARE)), -4.0)
    assert math.isclose(S._signed_area([("circle", (0, 0), 2)]), 4 * math.pi)
    half = [("line", (-1, 0), (1, 0)), Q, ("arc", (0, 1), (0, 0), (-1, 0))]
    assert math.isclose(S._signed_area(half), 8 * math.sin(math.pi / 16))
    for shrink in (0.1, 0.45):
        S.offset_segments([Q, ("line", (0, 1), (-1, 0)), ("line", (-1, 0), (1, 0))], shrink, True)


@pytest.mark.parametrize("side, pts", [
    ("both", [(0, 0.25), (2, 0.25), (2, -0.25), (0, -0.25), (0, 0.25)]),
    ("left", [(0, 0.5), (2, 0.5), (2, 0), (0, 0), (0, 0.5)]),
    ("right", [(0, 0), (2, 0), (2, -0.5), (0, -0.5), (0, 0)]),
    ("sideways", [(0, 0), (2, 0), (2, -0.5), (0, -0.5), (0, 0)]),
])
def test_thicken_one_line(side, pts):
    out = S.thicken([("line", (0, 0), (2, 0))], 0.5, side)
    assert chain_eq(out, lines_through(*pts))


def test_thicken_corner_zero_and_u_shape():
    out = S.thicken([("line", (0, 0), (2, 0)), ("line", (2, 0), (2, 2))], 0.5)
    assert chain_eq(out, lines_through((0, 0.25), (1.75, 0.25), (1.75, 2), (2.25, 2), (2.25, -0.25),
                                       (0, -0.25), (0, 0.25)))
    assert math.isclose(S._signed_area(out), -2.0)
    assert math.isclose(S._signed_area(S.thicken([("line", (0, 0), (2, 0))], 0.5)), -1.0)
    out = S.thicken([("line", (0, 0), (2, 0))], 0)
    assert len(out) == 4 and np.array_equal(out[1][1], out[1][2])
    U = lines_through((0, 2), (0, 0), (1, 0), (1, 2))
    assert len(S.thicken(U, 0.9)) == 8
    with pytest.raises(ValueError, match="a side vanishes"):
        S.thicken(U, 1)


# --------------------------------------------------------------------------
# wires and surfaces


def test_wires_and_surfaces():
    sk = {"plane": "XZ", "offset": 0.5}
    g = Geometry()
    w = S.wire(g, sk, {"segs": None, "outline": A([(0, 0), (1, 0), (1, 1), (0, 1)], dtype=float)})
    assert w == "s2" and g._lines[-1] == "s2 = newcl; Wire(s2) = {s1c[]};"
    assert g._lines[-2].count("Line(k)") == 4 and "{1.0, 0.5, 1.0}" in g._lines[-2]
    w0 = S.wire_from_segments(g, sk, SQUARE)
    w1 = S.wire_from_segments(g, sk, SQUARE, 0.25)
    assert (w0, w1) == ("s4", "s6") and "{2.0, 0.75, 2.0}" in g._lines[-2]
    s = S.surface_from_segments(g, sk, SQUARE, place=False)
    assert g._lines[-1].endswith(f"{s.var}[] = {{t}};")
    S.surface_from_segments(g, sk, SQUARE)
    assert g._lines[-1].startswith("Translate") and g._lines[-2].startswith("Rotate")
    n = len(g._lines)
    with pytest.raises(ValueError, match="^unknown segment 'ellipse'$"):
        S.wire_from_segments(g, sk, [("ellipse",)])
    assert len(g._lines) == n


@needs_gmsh
def test_thickened_rib_meshes_with_its_area():
    outline = S.thicken([("line", (0, 0), (2, 0)), ("line", (2, 0), (2, 2))], 0.5)
    g = Geometry()
    S.surface_from_segments(g, {}, outline, place=False)
    assert math.isclose(surface_area(g), 2.0, rel_tol=1e-9)


# --------------------------------------------------------------------------
# NACA shapes


def test_naca_feature_records():
    f = {"name": "wing", "kind": "naca", "op": "add", "uid": 4, "params": {}}
    poly = naca.feature(f, 2)
    assert list(poly) == ["name", "kind", "op", "uid", "params"] and poly["kind"] == "polygon"
    assert len(poly["params"]["points"].split("; ")) == 158
    assert naca.feature({"params": {"points": 3}}, 2.0)["params"]["points"].split("; ")[2] == "0.0 0.0"
    assert f["kind"] == "naca" and f["params"] == {}
    wing = naca.feature({"params": {"y": 0.3, "span": 0.6}}, 3)
    sk = wing["params"]["sketch"]
    assert wing["kind"] == "extrude" and wing["params"]["depth"] == 0.6 and sk["offset"] == 0.0
    assert list(wing["params"]) == ["sketch", "depth", "mode", "reverse"]
    kinds = [e["type"] for e in naca.feature({"params": {}}, 3)["params"]["sketch"]["entities"]]
    assert kinds == ["point"] * 158 + ["line"] * 158
    assert len(naca.feature({"params": {"points": 40.9}}, 2)["params"]["points"].split("; ")) == 78
    with pytest.raises(ValueError, match="NACA 0000"):
        naca.feature({"params": {"code": "0000"}}, 2)


@needs_gmsh
def test_naca_2412_surface_area_matches_the_section():
    wing = naca.feature({"params": {"code": "2412", "chord": 0.5, "points": 60}}, 3)
    sk = wing["params"]["sketch"]
    g = Geometry()
    S.profile(g, sk, place=False)
    expected = abs(S._area(naca.coordinates("2412", 0.5, 60)))
    assert math.isclose(surface_area(g), expected, rel_tol=1e-9)


@needs_gmsh
def test_roundings_that_use_up_a_side_mesh():
    g = Geometry()
    S.profile(g, {"entities": [dict(rect(0, 0, 1, 1), radius=0.5)]}, place=False)
    assert math.isclose(surface_area(g), math.pi / 4, rel_tol=1e-9)
    g.mesh(0.2)


_CROSSES = ("a closed contour of the sketch crosses itself: move its lines so that no two of "
            "them cross")
_FLAT = ("a closed contour of the sketch encloses no area (its lines lie on one line): move "
         "its points apart")


@pytest.mark.parametrize("pts, problems", [
    ([(0, 0), (1, 1), (1, 0), (0, 1)], [_CROSSES]),             # a bow tie: signed area 0
    ([(0, 0), (2, 0), (2, 1), (1, -1), (0, 1)], [_CROSSES]),
    ([(0, 0), (1, 0), (2, 0)], [_FLAT]),
    ([(0, 0), (1, 1)], [_FLAT]),                                  # there and back
    ([(0, 0), (2, 0), (2, 1), (1, 0), (0, 1)], []),              # a corner on a side: no cross
    ([(0, 0), (1, 0), (1, 1), (0, 1)], []),
])
def test_a_loop_of_lines_that_crosses_itself_or_has_no_area_is_no_profile(pts, problems):
    # such a loop stopped the Gmsh session (or failed its surface) in place of a sentence
    sk = S.new()
    S.polyline(sk, pts, closed=True)
    assert S.check(sk) == problems
    if problems:
        with pytest.raises(ValueError, match="^" + re.escape(problems[0]) + "$"):
            S.profile(Geometry(3), sk)


def test_the_crossing_test_of_a_long_loop():
    t = np.linspace(0, 2 * np.pi, 1500, endpoint=False)
    ring = np.column_stack([np.cos(t), np.sin(t)])
    star = np.column_stack([np.cos(3 * t), np.sin(2 * t)])        # a Lissajous curve crosses
    for P, crosses in ((ring, False), (star, True)):
        assert S._self_intersecting(P) is crosses
        assert S._self_intersecting(P[::25]) is crosses
        assert S._self_intersecting(P, rows=7) is crosses     # pairs across blocks


def _crosses_pairwise(P):
    m = len(P)
    return any(S._cross(P[i], P[(i + 1) % m], P[j], P[(j + 1) % m])
               for i in range(m) for j in range(i + 2, m) if not (i == 0 and j == m - 1))


@pytest.mark.parametrize("kind", ["random", "grid", "star", "comb"])
def test_the_crossing_test_agrees_with_every_pair(kind):
    # only sides whose boxes overlap are compared: vertical sides, boxes that only touch
    # and sides far apart in x order must still be found as every pair finds them
    rnd = np.random.default_rng(7)
    for trial in range(150):
        m = int(rnd.integers(4, 30))
        if kind == "random":
            P = rnd.random((m, 2))
        elif kind == "grid":     # touching, collinear and vertical sides
            P = rnd.integers(0, 4, (m, 2)).astype(float)
        elif kind == "star":
            a = np.sort(rnd.random(m)) * 2 * np.pi
            P = np.column_stack([np.cos(a), np.sin(a)]) * (0.5 + rnd.random((m, 1)))
        else:                    # teeth under one long side, the last tooth maybe through it
            x = np.repeat(np.arange(m // 2, dtype=float), 2)
            y = np.tile([0.0, 1.0], m // 2)
            y[-1] = 1.0 + rnd.choice([-0.5, 1.5])
            P = np.column_stack([np.r_[x, x[-1] + 1, -1.0], np.r_[y, 1.2, 1.2]])
        P = [tuple(p) for p in P]
        assert S._self_intersecting(P, rows=int(rnd.integers(1, 9))) is _crosses_pairwise(P)
