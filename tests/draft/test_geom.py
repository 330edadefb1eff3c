"""Drafting geometry: points and angles, sampling, measures, snaps, crossings, copies."""

import copy
import math
import random

import numpy as np
import pytest

from qorvane.draft import annotate, edit, geom

S2 = math.sqrt(2.0)


def close(a, b, tol=1e-12):
    return np.allclose(np.asarray(a, float), np.asarray(b, float), atol=tol, rtol=0)


# --- points and angles -----------------------------------------------------------------------

@pytest.mark.parametrize("a, want", [(360, 0.0), (-90, 270.0), (725, 5.0), (-0.0, 0.0),
                                     (-1e-14, 360.0), (0, 0.0), (359.5, 359.5)])
def test_norm_deg(a, want):
    got = geom.norm_deg(a)
    assert got == want and math.copysign(1.0, got) == 1.0


@pytest.mark.parametrize("a0, a1, want", [(0, 90, 90), (90, 0, 270), (350, 10, 20), (30, 30, 360),
                                          (0, 360, 360), (10, 370, 360), (0, 1e-13, 360)])
def test_sweep(a0, a1, want):
    assert geom.sweep(a0, a1) == pytest.approx(want, abs=1e-12)


@pytest.mark.parametrize("a, a0, a1, want", [
    (5, 350, 10, True), (180, 350, 10, False), (10 + 5e-10, 350, 10, True),
    (350 - 1e-6, 350, 10, False), (350, 350, 10, True), (123.4, 30, 30, True), (29.9, 30, 30, True),
])
def test_on_arc(a, a0, a1, want):
    assert geom.on_arc(a, a0, a1) is want


@pytest.mark.parametrize("c, p, want", [((0, 0), (0, 1), 90.0), ((0, 0), (0, -1), 270.0),
                                        ((2, 3), (2, 3), 0.0), ((0, 0), (-1, 0), 180.0)])
def test_angle_of(c, p, want):
    assert geom.angle_of(c, p) == want


def test_point_forms():
    assert close(geom.polar((1, 2), 2, 90), (1, 4))
    assert geom.as_pts((1, 2, 3)) == [1.0, 2.0] and all(type(v) is float for v in geom.as_pts((1, 2)))
    two = geom.P([[0, 0], [1, 2]])
    assert two.shape == (2, 2) and two.dtype == float
    assert geom.P((3, 4)).shape == (2,)
    arr = np.array([1.0, 2.0])
    assert geom.P(arr) is arr
    with pytest.raises(ValueError):
        geom.P([[0, 0], [1]])
    with pytest.raises(IndexError):
        geom.as_pts([1])


# --- sampling --------------------------------------------------------------------------------

def test_points_of_lines_and_polylines():
    assert close(geom.points({"type": "line", "p1": [0, 0], "p2": [3, 4]}), [[0, 0], [3, 4]])
    assert geom.points({"type": "point", "p": [1, 2]}).shape == (1, 2)
    tri = [[0, 0], [1, 0], [1, 1]]
    assert close(geom.points({"type": "pline", "pts": tri}), tri)
    closed = geom.points({"type": "pline", "pts": tri, "closed": True})
    assert len(closed) == 4 and close(closed[-1], closed[0])
    assert len(geom.points({"type": "pline", "pts": tri[:2], "closed": True})) == 2
    assert geom.points({"type": "pline", "pts": []}).shape == (0, 2)
    assert geom.segments({"type": "pline", "pts": []}) == []


@pytest.mark.parametrize("a0, a1, n, first, last", [
    (None, None, 98, (3, 1), (3, 1)),
    (350, 10, 9, (1 + 2 * math.cos(math.radians(350)), 1 + 2 * math.sin(math.radians(350))),
     (1 + 2 * math.cos(math.radians(10)), 1 + 2 * math.sin(math.radians(10)))),
    (0, 90, 26, (3, 1), (1, 3)),
    (0, 30, 10, (3, 1), None),
    (45, 45, 98, (1 + S2, 1 + S2), (1 + S2, 1 + S2)),
])
def test_points_of_circles_and_arcs(a0, a1, n, first, last):
    e = {"type": "circle", "c": [1, 1], "r": 2} if a0 is None else \
        {"type": "arc", "c": [1, 1], "r": 2, "a0": a0, "a1": a1}
    q = geom.points(e)
    assert len(q) == n
    assert close(q[0], first) and (last is None or close(q[-1], last))
    assert close(np.hypot(*(q - [1, 1]).T), 2.0)
    ang = np.unwrap(np.arctan2(q[:, 1] - 1, q[:, 0] - 1))
    assert np.all(np.diff(ang) > 0)


def test_points_of_ellipses():
    e = {"type": "ellipse", "c": [1, 2], "major": [2, 0], "ratio": 0.5}
    q = geom.points(e)
    assert len(q) == 98 and close(q[0], (3, 2)) and close(q[-1], q[0])
    assert close(((q[:, 0] - 1) / 2) ** 2 + (q[:, 1] - 2) ** 2, 1.0)
    half = geom.points({**e, "a0": 0, "a1": 180})
    assert len(half) == 50 and close(half[0], (3, 2)) and close(half[-1], (-1, 2))
    assert np.all(half[:, 1] >= 2 - 1e-12)


def test_spline_sampling():
    assert close(geom.points({"type": "spline", "pts": [[0, 0], [5, 5]]}), [[0, 0], [5, 5]])
    fit = [[0, 0], [4, 3], [8, 0]]
    q = geom.points({"type": "spline", "pts": fit})
    assert len(q) == 33 and close(q[0], fit[0]) and close(q[16], fit[1]) and close(q[-1], fit[2])
    c = geom.points({"type": "spline", "pts": fit, "closed": True})
    assert len(c) == 49 and np.array_equal(c[-1], fit[0]) and close(c[16], fit[1])
    rep = geom.points({"type": "spline", "pts": [[0, 0], [1, 1], [1, 1], [2, 0]]})
    assert np.all(np.isfinite(rep))


@pytest.mark.parametrize("t", ["text", "dim", "leader", "hatch", "bogus"])
def test_no_points(t):
    e = {"type": t, "p": [0, 0], "pts": [[0, 0], [1, 1]], "loops": []}
    assert geom.points(e).shape == (0, 2) and geom.segments(e) == []


def test_segments_of_closed_polyline():
    sq = {"type": "pline", "pts": [[0, 0], [1, 0], [1, 1], [0, 1]], "closed": True}
    segs = geom.segments(sq)
    assert len(segs) == 4 and close(segs[-1][0], (0, 1)) and close(segs[-1][1], (0, 0))


@pytest.mark.parametrize("e, key", [({"type": "line", "p1": [0, 0]}, "p2"),
                                    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 0}, "a1"),
                                    ({"type": "ellipse", "c": [0, 0]}, "major"),
                                    ({"p": [0, 0]}, "type")])
def test_missing_key_names_it(e, key):
    with pytest.raises(KeyError, match=key):
        geom.points(e)


# --- extents, lengths, areas -----------------------------------------------------------------

SQUARE = [[0, 0], [1, 0], [1, 1], [0, 1]]


@pytest.mark.parametrize("e, lo, hi, length, area", [
    ({"type": "circle", "c": [2, 3], "r": 0}, (2, 3), (2, 3), 0.0, 0.0),
    ({"type": "circle", "c": [2, 3], "r": 1}, (1, 2), (3, 4), 2 * math.pi, math.pi),
    ({"type": "point", "p": [4, 5]}, (4, 5), (4, 5), 0.0, 0.0),
    ({"type": "pline", "pts": []}, (0, 0), (0, 0), 0.0, 0.0),
    ({"type": "pline", "pts": [], "closed": True}, (0, 0), (0, 0), 0.0, 0.0),
    ({"type": "bogus"}, (0, 0), (0, 0), 0.0, 0.0),
    ({"type": "pline", "pts": SQUARE, "closed": True}, (0, 0), (1, 1), 4.0, 1.0),
    ({"type": "pline", "pts": SQUARE[::-1], "closed": True}, (0, 0), (1, 1), 4.0, 1.0),
    ({"type": "pline", "pts": SQUARE}, (0, 0), (1, 1), 3.0, 0.0),
    ({"type": "pline", "pts": [[0, 0], [3, 4]], "closed": True}, (0, 0), (3, 4), 5.0, 0.0),
    ({"type": "pline", "pts": [[0, 0], [2, 2], [2, 0], [4, 2], [4, 0], [2, 2], [0, 2]],
      "closed": False}, (0, 0), (4, 2), None, 0.0),
    ({"type": "arc", "c": [0, 0], "r": 2, "a0": 30, "a1": 30}, None, None, 4 * math.pi, 0.0),
    ({"type": "line", "p1": [3, 0], "p2": [0, 4]}, (0, 0), (3, 4), 5.0, 0.0),
])
def test_measures(e, lo, hi, length, area):
    b = geom.bbox(e)
    assert lo is None or (close(b[0], lo, 1e-9) and close(b[1], hi, 1e-9))
    if length is not None:
        assert geom.length(e) == pytest.approx(length, abs=1e-12)
    assert geom.area(e) == pytest.approx(area, abs=1e-12)


def test_areas_of_sampled_outlines():
    eight = {"type": "pline", "pts": [[0, 0], [2, 2], [2, 0], [0, 2]], "closed": True}
    assert geom.area(eight) == pytest.approx(0.0, abs=1e-12)
    ell = {"type": "ellipse", "c": [0, 0], "major": [2, 0], "ratio": 0.5}
    poly = 0.5 * 97 * 2 * 1 * math.sin(2 * math.pi / 97)
    assert geom.area(ell) == pytest.approx(poly, rel=1e-12)
    spl = geom.area({"type": "spline", "pts": [[0, 0], [1, 0], [1, 1], [0, 1]], "closed": True})
    assert spl > 0 and abs(spl - 1.0) > 1e-3


def _square(x, side):
    return {"type": "pline", "pts": [[x, x], [x + side, x], [x + side, x + side], [x, x + side]],
            "closed": True}


@pytest.mark.parametrize("e, area", [
    # far from the origin: the products of whole coordinates lost the square (0.0) or left
    # the floats (inf - inf, nan)
    (_square(3e15, 2.0), 4.0),
    (_square(1e160, 1e150), (1e160 + 1e150 - 1e160) ** 2),
    (_square(1e154, 1e154), 1e308),
    # an area beyond the floats is inf, not an OverflowError or nan
    ({"type": "circle", "c": [0, 0], "r": 1e300}, math.inf),
    (_square(-1e300, 1e300), math.inf),
], ids=["far small", "far", "largest", "circle", "beyond"])
def test_an_area_keeps_its_digits_far_out(e, area):
    with np.errstate(all="raise"):
        assert geom.area(e) == pytest.approx(area, rel=1e-12)
        if e["type"] == "pline":                   # a hatch's outline, by the same rule
            assert annotate.loops_area([e["pts"]]) == pytest.approx(area, rel=1e-12)


def test_extent_of_turned_text_and_dimension():
    t = {"type": "text", "p": [0, 0], "text": "ABC", "h": 3.5}
    lo, hi = geom.bbox(t)
    lo45, hi45 = geom.bbox({**t, "angle": 45})
    assert np.prod(hi45 - lo45) > np.prod(hi - lo)
    dim = {"type": "dim", "dir": "h", "p1": [0, 0], "p2": [10, 0], "pos": [5, 8], "style": {}}
    lo, hi = geom.bbox(dim)
    from qorvane.draft import annotate
    box = annotate.text_box(annotate.graphics(dim)[-1][1])
    assert lo[1] == pytest.approx(1.0) and hi[1] == pytest.approx(box[:, 1].max())
    assert close(geom.bbox({"type": "leader", "pts": [[0, 0]]}), [(0, 0), (0, 0)])
    assert close(geom.bbox({"type": "hatch", "loops": []}), [(0, 0), (0, 0)])


# --- distance --------------------------------------------------------------------------------

@pytest.mark.parametrize("q, a, b, d, foot", [
    ((1, 1), (0, 0), (2, 0), 1.0, (1, 0)),
    ((1, 1), (0, 0), (0.5, 0), math.hypot(0.5, 1), (0.5, 0)),
    ((1, 1), (2, 2), (2, 2), S2, (2, 2)),
    ((1, 0), (0, 0), (1e-5, 0), 1.0, (0, 0)),  # too short: its start
    ((1, 0), (0, 0), (1e-4, 0), 1.0 - 1e-4, (1e-4, 0)),
])
def test_seg_dist(q, a, b, d, foot):
    got, f = geom.seg_dist(q, a, b)
    assert got == pytest.approx(d, abs=1e-12) and close(f, foot)


ARC = {"type": "arc", "c": [0, 0], "r": 1, "a0": 0, "a1": 90}


@pytest.mark.parametrize("e, q, want", [
    ({"type": "circle", "c": [0, 0], "r": 5}, (0, 0), 5.0),
    ({"type": "circle", "c": [0, 0], "r": 5}, (3, 4), 0.0),
    (ARC, (2, 2), 2 * S2 - 1),
    (ARC, (0, -2), math.sqrt(5)),
    (ARC, (0, 0), 1.0),
    ({**ARC, "a0": 100, "a1": 200}, (0, 0), 1.0),
    ({"type": "point", "p": [3, 4]}, (0, 0), 5.0),
    ({"type": "text", "p": [0, 0], "text": "HH", "h": 2}, (0.1, 0.5), 0.0),
    ({"type": "text", "p": [0, 0], "text": "HH", "h": 2}, (0.0, 0.5), 0.0),
    ({"type": "text", "p": [0, 0], "text": "HH", "h": 2}, (-3, 0.5), 3.0),
    ({"type": "pline", "pts": [[1, 1]]}, (0, 0), math.inf),
    ({"type": "bogus"}, (0, 0), math.inf),
    ({"type": "pline", "pts": SQUARE, "closed": True}, (-1, 0.5), 1.0),
    ({"type": "pline", "pts": SQUARE, "closed": True}, (0.1, 0.5), 0.1),
])
def test_distance(e, q, want):
    assert geom.distance(e, q) == pytest.approx(want, abs=1e-12)


def test_distance_to_dimension():
    dim = {"type": "dim", "dir": "h", "p1": [0, 0], "p2": [10, 0], "pos": [5, 8], "style": {}}
    from qorvane.draft import annotate
    tp = annotate.graphics(dim)[-1][1]
    box = annotate.text_box(tp)
    assert geom.distance(dim, box.mean(axis=0)) == 0.0
    assert geom.distance(dim, (5, 7)) == pytest.approx(1.0)
    assert geom.distance(dim, (-3, 5)) == pytest.approx(3.0)


@pytest.mark.parametrize("outline", [SQUARE, SQUARE[::-1], SQUARE + [SQUARE[0]]])
@pytest.mark.parametrize("q, want", [
    ((0.5, 0.5), True), ((0, 0.5), True), ((0.5, 0), True), ((0, 0), True),
    ((1, 0.5), False), ((0.5, 1), False), ((1, 1), False), ((1, 0), False), ((0, 1), False),
    ((2, 0.5), False),
])
def test_inside_poly(outline, q, want):
    assert geom.inside_poly(outline, q) is want


@pytest.mark.parametrize("outline", [[], [[0, 0]], [[0, 0], [1, 1]]])
def test_inside_poly_degenerate(outline):
    assert not geom.inside_poly(outline, (0.5, 0.5)) and not geom.inside_poly(outline, (0, 0))


# --- snap points -----------------------------------------------------------------------------

#: The largest power of two of the floats: two numbers beyond it sum beyond them.
TOP = 2.0 ** 1023


def snaps(e):
    return [(k, tuple(round(v, 9) + 0.0 for v in p)) for k, p in geom.snap_points(e)]


C = math.cos(math.radians(55))
SN = math.sin(math.radians(55))


@pytest.mark.parametrize("e, want", [
    ({"type": "line", "p1": [0, 0], "p2": [4, 2]},
     [("endpoint", (0, 0)), ("endpoint", (4, 2)), ("midpoint", (2, 1))]),
    ({"type": "circle", "c": [1, 1], "r": 2},
     [("center", (1, 1)), ("quadrant", (3, 1)), ("quadrant", (1, 3)), ("quadrant", (-1, 1)),
      ("quadrant", (1, -1))]),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 10, "a1": 100},
     [("center", (0, 0)), ("quadrant", (0, 1)),
      ("endpoint", (round(math.cos(math.radians(10)), 9), round(math.sin(math.radians(10)), 9))),
      ("endpoint", (round(math.cos(math.radians(100)), 9), round(math.sin(math.radians(100)), 9))),
      ("midpoint", (round(C, 9), round(SN, 9)))]),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 0, "a1": 90},
     [("center", (0, 0)), ("quadrant", (1, 0)), ("quadrant", (0, 1)), ("endpoint", (1, 0)),
      ("endpoint", (0, 1)), ("midpoint", (round(S2 / 2, 9), round(S2 / 2, 9)))]),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 30, "a1": 30},
     [("center", (0, 0)), ("quadrant", (1, 0)), ("quadrant", (0, 1)), ("quadrant", (-1, 0)),
      ("quadrant", (0, -1)), ("endpoint", (round(math.sqrt(3) / 2, 9), 0.5)),
      ("endpoint", (round(math.sqrt(3) / 2, 9), 0.5)), ("midpoint", (round(-math.sqrt(3) / 2, 9), -0.5))]),
    ({"type": "ellipse", "c": [0, 0], "major": [2, 0], "ratio": 0.5},
     [("center", (0, 0)), ("quadrant", (2, 0)), ("quadrant", (-2, 0)), ("quadrant", (0, 1)),
      ("quadrant", (0, -1))]),
    ({"type": "ellipse", "c": [0, 0], "major": [2, 0], "a0": 10, "a1": 20},
     [("center", (0, 0)), ("quadrant", (2, 0)), ("quadrant", (-2, 0)), ("quadrant", (0, 2)),
      ("quadrant", (0, -2))]),
    ({"type": "spline", "pts": [[1, 1]]}, [("endpoint", (1, 1)), ("endpoint", (1, 1))]),
    ({"type": "spline", "pts": [[0, 0], [1, 1], [2, 0], [3, 1], [4, 0]], "closed": True},
     [("endpoint", (0, 0)), ("endpoint", (4, 0)), ("node", (1, 1)), ("node", (2, 0)),
      ("node", (3, 1))]),
    ({"type": "point", "p": [3, 4]}, [("node", (3, 4))]),
    ({"type": "text", "p": [3, 4], "text": "x"}, [("node", (3, 4))]),
    ({"type": "pline", "pts": []}, []),
    ({"type": "pline", "pts": [[1, 2]]}, [("endpoint", (1, 2))]),
    ({"type": "pline", "pts": [[0, 0], [2, 0]], "closed": True},
     [("endpoint", (0, 0)), ("endpoint", (2, 0)), ("midpoint", (1, 0))]),
    ({"type": "pline", "pts": [[0, 0], [2, 0], [2, 2]], "closed": True},
     [("endpoint", (0, 0)), ("endpoint", (2, 0)), ("endpoint", (2, 2)), ("midpoint", (1, 0)),
      ("midpoint", (2, 1)), ("midpoint", (1, 1))]),
    ({"type": "dim", "p1": [0, 0], "p2": [1, 0], "pos": [0, 1]}, []),
    ({"type": "leader", "pts": [[0, 0], [1, 1]]}, []),
    ({"type": "hatch", "loops": [SQUARE]}, []),
    # ends whose sum leaves the floats: the middle was (inf, inf), no snap there
    ({"type": "line", "p1": [TOP, 1.5 * TOP], "p2": [1.5 * TOP, TOP]},
     [("endpoint", (TOP, 1.5 * TOP)), ("endpoint", (1.5 * TOP, TOP)),
      ("midpoint", (1.25 * TOP, 1.25 * TOP))]),
    ({"type": "pline", "pts": [[TOP, 0], [1.5 * TOP, 0]]},
     [("endpoint", (TOP, 0)), ("endpoint", (1.5 * TOP, 0)), ("midpoint", (1.25 * TOP, 0))]),
])
def test_snap_points(e, want):
    with np.errstate(all="raise"):
        assert snaps(e) == want


def test_snap_of_arc_across_zero():
    got = snaps({"type": "arc", "c": [0, 0], "r": 1, "a0": 350, "a1": 10})
    assert [k for k, _ in got].count("quadrant") == 1 and got[1] == ("quadrant", (1, 0))
    assert got[-1] == ("midpoint", (1, 0))


def test_snap_of_empty_spline_fails():
    with pytest.raises(IndexError):
        geom.snap_points({"type": "spline", "pts": []})


# --- nearest, tangent, perpendicular ---------------------------------------------------------

CIRCLE2 = {"type": "circle", "c": [0, 0], "r": 2}


@pytest.mark.parametrize("e, q, want", [
    (CIRCLE2, (3, 4), (1.2, 1.6)),
    (CIRCLE2, (0, 0), (2, 0)),
    (ARC, (2, 2), (S2 / 2, S2 / 2)),
    (ARC, (-2, 0), (0, 1)),
    ({"type": "line", "p1": [0, 0], "p2": [4, 0]}, (6, 1), (4, 0)),
    ({"type": "line", "p1": [0, 0], "p2": [4, 0]}, (1, 3), (1, 0)),
    ({"type": "point", "p": [9, 9]}, (1, 2), (1, 2)),
    ({"type": "text", "p": [9, 9], "text": "A"}, (1, 2), (1, 2)),
    ({"type": "dim", "p1": [0, 0], "p2": [1, 0], "pos": [0, 1]}, (1, 2), (1, 2)),
])
def test_nearest(e, q, want):
    assert close(geom.nearest(e, q), want, 1e-12)


@pytest.mark.parametrize("e, frm, want", [
    ({"type": "circle", "c": [0, 0], "r": 2.5}, (5, 0), [(1.25, 2.5 * math.sin(math.pi / 3)),
                                                        (1.25, -2.5 * math.sin(math.pi / 3))]),
    ({"type": "circle", "c": [0, 0], "r": 2.5}, (2.5, 0), []),
    ({"type": "circle", "c": [0, 0], "r": 2.5}, (1, 0), []),
    ({"type": "arc", "c": [0, 0], "r": 2.5, "a0": 0, "a1": 90}, (5, 0),
     [(1.25, 2.5 * math.sin(math.pi / 3))]),
    ({"type": "line", "p1": [0, 0], "p2": [1, 0]}, (5, 5), []),
    ({"type": "pline", "pts": SQUARE}, (5, 5), []),
    ({"type": "ellipse", "c": [0, 0], "major": [1, 0]}, (5, 5), []),
])
def test_tangent_points(e, frm, want):
    got = geom.tangent_points(e, frm)
    assert len(got) == len(want) and all(close(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("e, frm, want", [
    ({"type": "line", "p1": [0, 0], "p2": [1, 0]}, (3, 2), [(3, 0)]),
    ({"type": "line", "p1": [1, 1], "p2": [1, 1]}, (3, 2), []),
    ({"type": "circle", "c": [0, 0], "r": 1}, (2, 0), [(1, 0), (-1, 0)]),
    ({"type": "circle", "c": [0, 0], "r": 1}, (0, 0), []),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 90, "a1": 270}, (2, 0), [(-1, 0)]),
    ({"type": "pline", "pts": [[0, 0], [2, 0], [2, 2]]}, (1, 1), [(1, 0), (2, 1)]),
    ({"type": "pline", "pts": [[0, 0], [2, 0], [2, 2]]}, (3, -1), []),
    ({"type": "pline", "pts": [[0, 0], [2, 0], [2, 2]]}, (2, 0), [(2, 0), (2, 0)]),
    ({"type": "ellipse", "c": [0, 0], "major": [1, 0]}, (3, 0), []),
    ({"type": "spline", "pts": [[0, 0], [1, 1], [2, 0]]}, (1, 3), []),
])
def test_perpendicular_foot(e, frm, want):
    got = geom.perpendicular_foot(e, frm)
    assert len(got) == len(want) and all(close(g, w) for g, w in zip(got, want))


# --- intersections ---------------------------------------------------------------------------

@pytest.mark.parametrize("a, b, c, d, extend, want", [
    ((0, 0), (2, 2), (0, 2), (2, 0), (False, False), [(1, 1)]),
    ((0, 0), (2, 0), (2, 0), (2, 3), (False, False), [(2, 0)]),
    ((0, 0), (2, 0), (1, 0), (1, 3), (False, False), [(1, 0)]),
    ((0, 0), (1, 0), (2, -1), (2, 1), (False, False), []),
    ((0, 0), (1, 0), (2, -1), (2, 1), (True, False), [(2, 0)]),
    ((0, 0), (1, 0), (2, 1), (2, 3), (True, False), []),
    ((0, 0), (1, 0), (2, 1), (2, 3), (True, True), [(2, 0)]),
    ((0, 0), (1, 0), (0, 1), (1, 1), (True, True), []),
    ((0, 0), (2, 0), (1, 0), (3, 0), (False, False), []),
    ((0, 0), (0, 0), (0, -1), (0, 1), (True, True), []),
])
def test_line_line(a, b, c, d, extend, want):
    got = geom._line_line(a, b, c, d, extend)
    assert len(got) == len(want) and all(close(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("a, b, infinite, want", [
    ((-3, 0), (3, 0), False, [(-2, 0), (2, 0)]),
    ((3, 0), (-3, 0), False, [(2, 0), (-2, 0)]),
    ((-3, 2), (3, 2), False, [(0, 2)]),
    ((-1, 0), (1, 0), False, []),
    ((-1, 0), (1, 0), True, [(-2, 0), (2, 0)]),
    ((-3, 5), (3, 5), True, []),
    ((1, 1), (1, 1), True, []),
])
def test_line_circle(a, b, infinite, want):
    got = geom._line_circle(a, b, (0, 0), 2, infinite)
    assert len(got) == len(want) and all(close(g, w) for g, w in zip(got, want))


@pytest.mark.parametrize("c1, r1, c2, r2, want", [
    ((0, 0), 5, (8, 0), 5, [(4, 3), (4, -3)]),
    ((0, 0), 2, (3, 0), 1, [(2, 0)]),
    ((0, 0), 3, (1, 0), 2, [(3, 0)]),
    ((0, 0), 2, (0, 0), 2, []),
    ((0, 0), 1, (5, 0), 1, []),
    ((0, 0), 5, (1, 0), 1, []),
])
def test_circle_circle(c1, r1, c2, r2, want):
    got = geom._circle_circle(c1, r1, c2, r2)
    assert len(got) == len(want) and all(close(g, w) for g, w in zip(got, want))


LINE_X = {"type": "line", "p1": [-5, 0], "p2": [5, 0]}


@pytest.mark.parametrize("e1, e2, want", [
    (LINE_X, {"type": "arc", "c": [0, 0], "r": 2, "a0": 90, "a1": 270}, [(-2, 0)]),
    (LINE_X, {"type": "arc", "c": [0, 0], "r": 2, "a0": 0, "a1": 360}, [(-2, 0), (2, 0)]),
    ({"type": "arc", "c": [0, 0], "r": 2, "a0": 90, "a1": 270}, LINE_X, [(-2, 0)]),
    ({"type": "line", "p1": [1, -3], "p2": [1, 3]}, {"type": "pline", "pts": [[0, 0], [1, 1], [2, 0]]},
     [(1, 1)]),
    (LINE_X, {"type": "line", "p1": [0, 1 + 2e-9], "p2": [0, 5]}, []),
    (LINE_X, {"type": "line", "p1": [5, 0], "p2": [6, 3]}, [(5, 0)]),
    (LINE_X, {"type": "circle", "c": [0, 2], "r": 2}, [(0, 0)]),
    (LINE_X, LINE_X, []),
    ({"type": "circle", "c": [0, 0], "r": 2}, {"type": "circle", "c": [0, 0], "r": 2}, []),
    (LINE_X, {"type": "text", "p": [0, 0], "text": "A"}, []),
    ({"type": "point", "p": [0, 0]}, LINE_X, []),
    (LINE_X, {"type": "dim", "p1": [-1, -1], "p2": [1, 1], "pos": [0, 0]}, []),
    (LINE_X, {"type": "leader", "pts": [[0, -1], [0, 1]]}, []),
    ({"type": "hatch", "loops": [SQUARE]}, LINE_X, []),
    ({"type": "pline", "pts": [[0, 0], [2, 2], [2, 0], [0, 2]]},
     {"type": "pline", "pts": [[0, 0], [2, 2], [2, 0], [0, 2]]},
     [(2, 2), (1, 1), (2, 0)]),
    ({"type": "pline", "pts": [[0, 1], [4, 1], [4, 3], [0, 3]]},
     {"type": "pline", "pts": [[1, 0], [1, 4], [3, 4], [3, 0]]},
     [(1, 1), (3, 1), (1, 3), (3, 3)]),
])
def test_intersections(e1, e2, want):
    got = geom.intersections(e1, e2)
    assert len(got) == len(want) and all(close(g, w, 1e-12) for g, w in zip(got, want))


FAR = {"type": "line", "p1": [-1e300, 5.0], "p2": [1e300, 5.0]}
FAR_SLOPED = {"type": "line", "p1": [-1e300, -1e300], "p2": [1e300, 1e300]}
LONGEST = {"type": "line", "p1": [-1.7e308, 5.0], "p2": [1.7e308, 5.0]}
LONGEST_SLOPED = {"type": "line", "p1": [-1e308, -1e308], "p2": [1e308, 1e308]}


@pytest.mark.parametrize("e1, e2, want", [
    # lines far beyond the plain products' range still cross where they cross
    (FAR, {"type": "line", "p1": [0, 0], "p2": [0, 10]}, [(0, 5)]),
    ({"type": "pline", "pts": [[0, 0], [0, 10], [3, 10]]}, FAR, [(0, 5)]),
    (FAR_SLOPED, {"type": "line", "p1": [-1, 1], "p2": [1, -1]}, [(0, 0)]),
    (FAR_SLOPED, {"type": "line", "p1": [0, 1e299], "p2": [2e299, 1e299]}, [(1e299, 1e299)]),
    (FAR, {"type": "line", "p1": [0, 6], "p2": [0, 10]}, []),
    (FAR, {"type": "line", "p1": [-1e300, 6.0], "p2": [1e300, 6.0]}, []),     # parallel
    # longer than the floats reach: their directions overflowed, no crossing was found
    (LONGEST, {"type": "line", "p1": [0, 0], "p2": [0, 10]}, [(0, 5)]),
    ({"type": "pline", "pts": [[0, 0], [0, 10], [3, 10]]}, LONGEST, [(0, 5)]),
    (LONGEST_SLOPED, {"type": "line", "p1": [-5e307, 1.5e308], "p2": [1.5e308, -5e307]},
     [(5e307, 5e307)]),
    (LONGEST_SLOPED, {"type": "line", "p1": [5e307, -1e308], "p2": [5e307, 1e308]},
     [(5e307, 5e307)]),
    (LONGEST, {"type": "line", "p1": [-1.7e308, 6.0], "p2": [1.7e308, 6.0]}, []),
])
def test_far_lines_cross_without_leaving_the_floats(e1, e2, want):
    with np.errstate(all="raise"):
        got = geom.intersections(e1, e2)
        one = geom._line_line(e1.get("p1", [0, 0]), e1.get("p2", [0, 10]), e2["p1"], e2["p2"]) \
            if e1["type"] == "line" else None
    assert len(got) == len(want)
    assert all(close(g, w, 1e-12 * max(1.0, abs(w[0]))) for g, w in zip(got, want))
    if one is not None:
        assert [tuple(x) for x in one] == [tuple(x) for x in got]


UNIT_CIRCLE = {"type": "circle", "c": [0.0, 0.0], "r": 1.0}
ACROSS = {"type": "line", "p1": [-2.0, 0.5], "p2": [2.0, 0.5]}
LONG = {"type": "line", "p1": [-1.0, 0.0], "p2": [1.0, 0.0]}
BENT = {"type": "pline", "pts": [[-1.0, 0.0], [1.0, 0.0], [1.0, 1.0]]}
SHORT = {"type": "line", "p1": [1000.0, 1000.0], "p2": [1000.0078125, 1000.0]}
ABOVE = [1000.00390625, 1001.0]
CURVE = {"type": "spline", "pts": [[0.0, 0.0], [1.0, 0.0], [1.0, 1.0], [0.3, 1.7]]}


@pytest.mark.parametrize("measure", [
    lambda k: geom.intersections(_far(UNIT_CIRCLE, k), _far(ACROSS, k)),
    lambda k: geom.intersections(_far(UNIT_CIRCLE, k), _far({**UNIT_CIRCLE, "c": [1.5, 0]}, k)),
    lambda k: geom.intersections(_far({"type": "arc", "c": [0, 0], "r": 1.0, "a0": 0, "a1": 90},
                                      k), _far({"type": "line", "p1": [0.9, 0.01],
                                                "p2": [0.9, 0.6]}, k)),
    lambda k: geom.perpendicular_foot(_far(LONG, k), np.ldexp([0.3, 0.5], k)),
    lambda k: geom.perpendicular_foot(_far(BENT, k), np.ldexp([0.3, 0.5], k)),
    lambda k: [geom.distance(_far(LONG, k), np.ldexp([0.3, 0.5], k))],
    lambda k: [geom.distance(_far(BENT, k), np.ldexp([0.3, 0.5], k))],
    lambda k: [geom.nearest(_far(LONG, k), np.ldexp([0.3, 0.5], k))],
    lambda k: list(geom.seg_dist(np.ldexp([0.3, 0.5], k), *np.ldexp([[-1, 0], [1, 0]], k))),
    lambda k: geom.points(_far(CURVE, k)),
    lambda k: geom.points(_far(dict(CURVE, closed=True), k)),
    # a short side of a figure far out: scaled down it was shorter than the tolerance of a
    # point, and measured as its start
    lambda k: [geom.nearest(_far(SHORT, k), np.ldexp(ABOVE, k))],
    lambda k: [geom.nearest(_far({"type": "pline", "pts": [SHORT["p1"], SHORT["p2"]]}, k),
                            np.ldexp(ABOVE, k))],
    lambda k: geom.perpendicular_foot(_far(SHORT, k), np.ldexp(ABOVE, k)),
    lambda k: [math.ldexp(edit.param(_far(SHORT, k), np.ldexp(ABOVE, k)), k)],   # no length
    lambda k: [edit.param(_far({"type": "pline", "pts": [SHORT["p1"], SHORT["p2"]]}, k),
                          np.ldexp(ABOVE, k))],
    lambda k: geom.intersections(_far({"type": "circle", "c": [1000.00390625, 1000.0],
                                       "r": 0.001953125}, k), _far(SHORT, k)),
    lambda k: geom.intersections(_far({"type": "circle", "c": [2.0 ** 20, 0.0], "r": 1.0}, k),
                                 _far({"type": "circle", "c": [2.0 ** 20 + 2.0 ** -13, 0.0],
                                       "r": 1.0}, k)),
], ids=["line-circle", "circle-circle", "arc-line", "foot on a line", "foot on a polyline",
        "distance to a line", "to a polyline", "nearest", "segment", "spline", "closed spline",
        "nearest on a short line", "on a short side", "foot on a short line",
        "parameter on a short line", "on a short side's polyline", "short line-circle",
        "circles with near centres"])
def test_circles_and_long_lines_far_out_measure_as_near_ones(measure):
    # a radius or length of 1e300: the squares left the floats (no crossing of a crossing
    # window over the circle, nan for circle-circle, no pick or snap of the line, a spline's
    # samples nan from its knots); the answers are now those of the same figure at unit
    # size, scaled exactly
    near = [np.asarray(x, dtype=float) for x in measure(0)]
    with np.errstate(all="raise"):
        far = [np.asarray(x, dtype=float) for x in measure(996)]
    assert len(near) == len(far) > 0
    assert all(np.array_equal(np.ldexp(a, 996), b) for a, b in zip(near, far))



@pytest.mark.parametrize("closed", [False, True])
def test_a_spline_whose_chords_or_ends_leave_the_floats_is_the_near_one_scaled(closed):
    # points within the floats near 1e308: an open end mirrored through its end point, or a
    # closed one's chord back to its start, left them; the samples came out nan and the
    # spline was refused as reaching beyond the floats
    pts = [[-1.9, 0.0], [0.5, 1.0], [1.9, 0.0]]
    near = geom.points({"type": "spline", "pts": pts, "closed": closed})
    with np.errstate(all="raise"):
        far = geom.points({"type": "spline", "pts": np.ldexp(pts, 1022).tolist(),
                           "closed": closed})
    assert np.array_equal(np.ldexp(near, 1022), far)

def _far(e, k):
    out = geom._map_pts(e, lambda v: np.ldexp(v, k))
    if "r" in out:
        out["r"] = math.ldexp(out["r"], k)
    return out


@pytest.mark.parametrize("e1, e2, want", [
    # a vertical edge: the crossing takes its x, the y is read off the other line
    ({"type": "line", "p1": [-30, 130], "p2": [130, 131.3]},
     {"type": "line", "p1": [77.7, -500], "p2": [77.7, 500]}, [[77.7, 130.8750625]]),
    ({"type": "line", "p1": [77.7, -500], "p2": [77.7, 500]},
     {"type": "line", "p1": [-30, 130], "p2": [130, 131.3]}, [[77.7, 130.8750625]]),
    # a horizontal edge gives its y, and a horizontal line crossing a vertical one is exact
    ({"type": "line", "p1": [-12.7, 3.7], "p2": [171.9, 44.1]},
     {"type": "line", "p1": [-100, 13.1], "p2": [300, 13.1]}, [[pytest.approx(30.251485148515, abs=1e-9), 13.1]]),
    ({"type": "line", "p1": [-30.3, 130.1], "p2": [130.7, 130.1]},
     {"type": "pline", "pts": [[100, 0], [100, 200]]}, [[100.0, 130.1]]),
    # an arc against a vertical or a horizontal line: the circle's coordinate at it
    ({"type": "arc", "c": [0, 0], "r": 65, "a0": 0, "a1": 90},
     {"type": "line", "p1": [39, -75], "p2": [39, 100]}, [[39.0, 52.0]]),
    ({"type": "line", "p1": [5, 100], "p2": [5, -100]},
     {"type": "circle", "c": [0, 0], "r": 13}, [[5.0, 12.0], [5.0, -12.0]]),
    ({"type": "arc", "c": [0, 0], "r": 65, "a0": 0, "a1": 90},
     {"type": "line", "p1": [-75, 39], "p2": [100, 39]}, [[52.0, 39.0]]),
])
def test_crossings_with_axis_aligned_lines_are_exact(e1, e2, want):
    assert [p.tolist() for p in geom.intersections(e1, e2)] == want


def test_crossings_skip_far_entities_without_pieces(monkeypatch):
    calls = []
    monkeypatch.setattr(geom, "_prims", lambda e: calls.append(e) or [])
    assert geom.intersections(LINE_X, {"type": "circle", "c": [0, 9], "r": 1}) == [] and not calls


# --- transformed copies ----------------------------------------------------------------------

def test_move_by_zero_keeps_record():
    e = {"id": 7, "type": "pline", "layer": "A", "pts": [[1, 2], [3, 4]], "c": None}
    m = geom.move(e, (0, 0))
    assert m == e and m is not e and m["c"] is None and list(m) == list(e)
    assert all(type(v) is float for p in m["pts"] for v in p)


@pytest.mark.parametrize("e, ang, want", [
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": -90, "a1": 90}, 0, {"a0": 270.0, "a1": 90.0}),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 40, "a1": 40}, 100, {"a0": 140.0, "a1": 140.0}),
    ({"type": "text", "p": [1, 0], "text": "A"}, 30, {"angle": 30.0}),
    ({"type": "hatch", "loops": [], "angle": 350}, 20, {"angle": 10.0}),
    ({"type": "ellipse", "c": [0, 0], "major": [2, 0]}, 90, {"major": [0.0, 2.0]}),
    ({"type": "dim", "dir": "h", "p1": [0, 0], "p2": [1, 0], "pos": [0, 1]}, 90, {"dir": "h"}),
])
def test_rotate(e, ang, want):
    out = geom.rotate(e, (0, 0), ang)
    for k, v in want.items():
        assert close(out[k], v) if isinstance(v, list) else out[k] == v
    assert list(out)[:len(e)] == list(e)


def test_scale():
    hatch = {"type": "hatch", "loops": [SQUARE]}
    assert geom.scale(hatch, (0, 0), 1) == {**hatch, "loops": [[list(map(float, p)) for p in SQUARE]],
                                            "scale": 1.0}
    assert geom.scale(hatch, (0, 0), -2)["scale"] == 2.0
    text = {"type": "text", "p": [1, 1], "text": "A"}
    assert "h" not in geom.scale(text, (0, 0), 3)
    z = geom.scale({"type": "ellipse", "c": [1, 1], "major": [2, 1], "r": 1, "h": 2, "gap": 3},
                   (5, 5), 0)
    assert z["c"] == [5.0, 5.0] and z["major"] == [0.0, 0.0] and z["r"] == z["h"] == z["gap"] == 0.0
    assert geom.scale({**hatch, "scale": 2}, (0, 0), 0)["scale"] == 0.0


@pytest.mark.parametrize("e, b, want", [
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 0, "a1": 90}, (1, 0), (270.0, 0.0)),
    ({"type": "arc", "c": [0, 0], "r": 1, "a0": 0, "a1": 90}, (0, 1), (90.0, 180.0)),
    ({"type": "ellipse", "c": [0, 0], "major": [2, 0], "a0": 0.0, "a1": 360.0}, (1, 0), (0.0, 360.0)),
    ({"type": "ellipse", "c": [0, 0], "major": [2, 0]}, (1, 0), (0.0, 360.0)),
    ({"type": "ellipse", "c": [0, 0], "major": [2, 0], "a0": 30, "a1": 120}, (1, 0), (240.0, 330.0)),
])
def test_mirror_angles(e, b, want):
    out = geom.mirror(e, (0, 0), b)
    assert (out["a0"], out["a1"]) == pytest.approx(want, abs=1e-12)


def test_mirror_degenerate_line_reflects_through_point():
    out = geom.mirror({"type": "text", "p": [3, 1], "text": "A", "angle": 20}, (1, 1), (1, 1))
    assert close(out["p"], (-1, 1)) and out["angle"] == 20


@pytest.mark.parametrize("pts, closed, n", [
    ([[0, 0], [1, 0], [1, 1]], False, 2), ([[0, 0], [1, 0], [1, 1]], True, 3),
    ([[0, 0], [1, 0]], True, 1), ([[0, 0]], False, 0), ([], True, 0),
    ([[0, 0], [1, 0], [0, 0]], True, 3),
])
def test_to_lines(pts, closed, n):
    e = {"id": 3, "type": "pline", "colour": 1, "layer": "L", "pts": pts, "closed": closed,
         "extra": 1}
    lines = geom.to_lines(e)
    assert len(lines) == n
    for i, ln in enumerate(lines):
        assert list(ln) == ["layer", "colour", "type", "p1", "p2"]
        assert ln["p1"] == [float(v) for v in pts[i]] and ln["p2"] == [float(v) for v in pts[(i + 1) % len(pts)]]
    spline = {"type": "spline", "pts": pts}
    assert geom.to_lines(spline)[0] is spline


# --- invariants over random entities ---------------------------------------------------------

def _pt(rng):
    return [rng.uniform(0, 10), rng.uniform(0, 10)]


def random_entity(rng, t):
    if t == "line":
        return {"type": "line", "p1": _pt(rng), "p2": _pt(rng)}
    if t == "pline":
        return {"type": "pline", "pts": [_pt(rng) for _ in range(rng.randint(2, 6))],
                "closed": rng.random() < 0.5}
    if t == "circle":
        return {"type": "circle", "c": _pt(rng), "r": rng.uniform(0.5, 5)}
    if t == "arc":
        return {"type": "arc", "c": _pt(rng), "r": rng.uniform(0.5, 5),
                "a0": rng.uniform(-400, 400), "a1": rng.uniform(-400, 400)}
    if t == "ellipse":
        e = {"type": "ellipse", "c": _pt(rng), "major": [rng.uniform(-5, 5), rng.uniform(-5, 5)],
             "ratio": rng.uniform(0.2, 1)}
        if rng.random() < 0.5:
            e.update(a0=rng.uniform(0, 360), a1=rng.uniform(0, 360))
        return e
    if t == "spline":
        return {"type": "spline", "pts": [_pt(rng) for _ in range(rng.randint(2, 5))],
                "closed": rng.random() < 0.5}
    if t == "point":
        return {"type": "point", "p": _pt(rng)}
    if t == "text":
        return {"type": "text", "p": _pt(rng), "text": "AB\ncd", "h": rng.uniform(1, 5),
                "angle": rng.uniform(0, 360), "align": rng.choice(["left", "center", "right"])}
    if t == "dim":
        kind = rng.choice(["linear", "angular", "radius", "diameter"])
        return {"type": "dim", "kind": kind, "p1": _pt(rng), "p2": _pt(rng), "c": _pt(rng),
                "r": rng.uniform(1, 5), "pos": _pt(rng), "dir": rng.choice(["h", "v", "aligned"]),
                "style": {}}
    if t == "leader":
        return {"type": "leader", "pts": [_pt(rng) for _ in range(3)], "text": "NOTE"}
    return {"type": "hatch", "loops": [[_pt(rng) for _ in range(4)]], "pattern": "cross",
            "angle": rng.uniform(0, 90)}


TYPES = ["line", "pline", "circle", "arc", "ellipse", "spline", "point", "text", "dim", "leader",
         "hatch"]
CURVES = ["line", "pline", "circle", "arc", "ellipse", "spline"]
ANGLES = ("a0", "a1", "angle")
DEFAULTS = {"a0": 0.0, "a1": 360.0, "angle": 0.0, "scale": 1.0}


def same_entity(e, f, tol=1e-9):
    for key in set(e) | set(f):
        a = e.get(key, DEFAULTS.get(key))
        b = f.get(key, DEFAULTS.get(key))
        if e["type"] == "ellipse" and key in ("a0", "a1") and \
                abs(geom.sweep(e.get("a0", 0.0), e.get("a1", 360.0)) - 360) < 1e-9:
            continue
        if key in ANGLES:
            diff = abs(geom.norm_deg(a) - geom.norm_deg(b))
            assert min(diff, 360 - diff) < tol, key
        elif isinstance(a, (list, tuple)) and a and isinstance(a[0], (list, tuple)) and \
                a[0] and isinstance(a[0][0], (list, tuple)):
            assert all(close(x, y, tol) for x, y in zip(a, b)) and len(a) == len(b), key
        elif isinstance(a, (list, tuple, float, int)) and not isinstance(a, bool):
            assert close(a, b, tol), key
        else:
            assert a == b, key


@pytest.fixture(scope="module")
def entities():
    rng = random.Random(20261226)
    return [random_entity(rng, t) for t in TYPES for _ in range(12)]


def test_functions_do_not_change_their_argument(entities):
    q = (3.0, 4.0)
    for e in entities:
        before = copy.deepcopy(e)
        geom.points(e), geom.segments(e), geom.bbox(e), geom.length(e), geom.area(e)
        geom.distance(e, q), geom.snap_points(e) if e["type"] != "spline" or e["pts"] else None
        geom.nearest(e, q), geom.tangent_points(e, q), geom.perpendicular_foot(e, q)
        geom.intersections(e, entities[0]), geom.move(e, q), geom.rotate(e, q, 33)
        geom.scale(e, q, 2), geom.mirror(e, q, (5, 1)), geom.to_lines(e)
        assert e == before


def test_transforms_undo(entities):
    for e in entities:
        same_entity(e, geom.mirror(geom.mirror(e, (1, 2), (4, 7)), (1, 2), (4, 7)))
        same_entity(e, geom.rotate(e, (3, -1), 360))
        same_entity(e, geom.scale(geom.scale(e, (2, 5), 3.7), (2, 5), 1 / 3.7))
        same_entity(e, geom.move(geom.move(e, (1.5, -2)), (-1.5, 2)))


def test_rotated_curve_samples_are_rotated_samples(entities):
    R = geom._rotation(73)
    for e in entities:
        if e["type"] in CURVES and e["type"] != "circle":
            want = (geom.points(e) - [1, 1]) @ R.T + [1, 1]
            assert close(geom.points(geom.rotate(e, (1, 1), 73)), want, 1e-9)


def test_crossings_lie_on_both_and_are_symmetric(entities):
    curves = [e for e in entities if e["type"] in CURVES]
    found = 0
    for i, a in enumerate(curves):
        for b in curves[i + 1:]:
            ab, ba = geom.intersections(a, b), geom.intersections(b, a)
            found += len(ab)
            for x in ab:
                assert geom.distance(a, x) < 1e-9 and geom.distance(b, x) < 1e-9
            assert len(ab) == len(ba)
            assert all(min(math.dist(x, y) for y in ba) < 1e-9 for x in ab)
    assert found > 100


def test_nearest_matches_distance(entities):
    rng = random.Random(5)
    for e in entities:
        if e["type"] not in CURVES:
            continue
        for _ in range(5):
            q = (rng.uniform(-5, 15), rng.uniform(-5, 15))
            d = math.dist(q, geom.nearest(e, q))
            if e["type"] == "arc":
                assert d <= geom.distance(e, q) + 1e-12
            else:
                assert d == pytest.approx(geom.distance(e, q), abs=1e-12)
