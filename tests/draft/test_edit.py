"""Edit operations: parameters, pieces, trim, break, extend, offset, fillet, chamfer,
construction shapes, join, stretch, arrays and explode."""

import copy
import math
import random

import numpy as np
import pytest

from qorvane.draft import annotate, edit, geom
from qorvane.draft.edit import EditError


def call(fn, *args, **kw):
    """``fn(*args, **kw)``, checking that no argument changes, also when it raises."""
    before = copy.deepcopy((args, kw))
    try:
        return fn(*args, **kw)
    finally:
        assert (args, kw) == before


def same(got, want, tol=1e-9):
    """Records equal key by key in the same key order; numbers to ``tol``."""
    if isinstance(want, dict):
        assert isinstance(got, dict) and list(got) == list(want), (got, want)
        for k in want:
            same(got[k], want[k], tol)
    elif isinstance(want, (list, tuple)):
        assert len(got) == len(want), (got, want)
        for g, w in zip(got, want):
            same(g, w, tol)
    elif isinstance(want, bool) or want is None or isinstance(want, str):
        assert got == want, (got, want)
    else:
        assert abs(got - want) <= tol, (got, want)


def L(p1, p2, **k):
    return {**k, "type": "line", "p1": list(p1), "p2": list(p2)}


def C(c, r, **k):
    return {**k, "type": "circle", "c": list(c), "r": r}


def A(c, r, a0, a1, **k):
    return {**k, "type": "arc", "c": list(c), "r": r, "a0": a0, "a1": a1}


def PL(pts, closed=False, **k):
    return {**k, "type": "pline", "pts": [list(p) for p in pts], "closed": closed}


def pl(pts, closed=False, **k):
    """An expected polyline record: kept properties, "type", "pts", "closed"."""
    return {**k, "type": "pline", "pts": [list(map(float, p)) for p in pts], "closed": closed}


def arc(c, r, a0, a1, **k):
    return {**k, "type": "arc", "c": list(c), "r": r, "a0": a0, "a1": a1}


def line(p1, p2, **k):
    return {**k, "type": "line", "p1": list(map(float, p1)), "p2": list(map(float, p2))}


PROPS = {"layer": "Outlines", "colour": 3, "linetype": "Dashed", "lineweight": 0.5}
SQUARE = [(0, 0), (10, 0), (10, 10), (0, 10)]
ELLIPSE = {"type": "ellipse", "c": [0, 0], "major": [5, 0], "ratio": 0.5, "a0": 0, "a1": 360}
SPLINE = {"type": "spline", "pts": [[0, 0], [5, 5], [10, 0]], "closed": False}
TEXT = {"type": "text", "p": [0, 0], "text": "A", "h": 3.5, "angle": 0, "align": "left"}


# --- parameters ------------------------------------------------------------------------------

@pytest.mark.parametrize("e, q, want", [
    (L((0, 0), (10, 0)), (5, 3), 0.5), (L((0, 0), (10, 0)), (-5, 0), -0.5),
    (L((0, 0), (10, 0)), (20, 1), 2.0), (L((0, 0), (0, 0)), (3, 4), 0.0),
    (C((0, 0), 5), (0, -2), 270.0), (C((0, 0), 5), (1, 0), 0.0),
    (A((0, 0), 5, 350, 10), (math.cos(math.radians(5)), math.sin(math.radians(5))), 15.0),
    (A((0, 0), 5, 350, 10), (-1, 0), 190.0),
    (PL([(0, 0), (10, 0), (10, 10)]), (12, 5), 15.0), (PL([(0, 0), (10, 0), (10, 10)]), (10, 0), 10.0),
    (PL(SQUARE, True), (-1, 5), 35.0), (PL([(0, 0), (10, 0)], True), (5, 5), 5.0),
    (PL([(1, 1)]), (5, 5), 0.0),
])
def test_param(e, q, want):
    assert call(edit.param, e, list(q)) == pytest.approx(want, abs=1e-9)


@pytest.mark.parametrize("e, want", [
    (L((0, 0), (3, 4)), 1.0), (C((0, 0), 5), 360.0), (A((0, 0), 5, 350, 10), 20.0),
    (A((0, 0), 5, 30, 30), 360.0), (PL([(0, 0), (10, 0), (10, 10)]), 20.0),
    (PL(SQUARE, True), 40.0), (PL([(0, 0), (10, 0)], True), 10.0),
    (ELLIPSE, geom.length(ELLIPSE)),
])
def test_span(e, want):
    assert call(edit._span, e) == pytest.approx(want, rel=1e-12)


def test_props():
    got = edit._props({"id": 7, "type": "line", "lineweight": 0.5, "colour": None, "layer": "0",
                       "p1": [0, 0], "p2": [1, 1]})
    same(got, {"layer": "0", "colour": None, "lineweight": 0.5})
    got = edit._props({"lineweight": 0.25, "linetype": "hidden", "colour": 3, "layer": "A",
                       "type": "arc", "r": 1})
    assert list(got.items()) == [("layer", "A"), ("colour", 3), ("linetype", "hidden"),
                                 ("lineweight", 0.25)]
    assert issubclass(EditError, ValueError)


# --- every refusal, with its message ---------------------------------------------------------

ERRORS = [
    (edit.param, (ELLIPSE, [0, 0]), "cannot edit a ellipse this way"),
    (edit.param, (SPLINE, [0, 0]), "cannot edit a spline this way"),
    (edit.piece, (TEXT, 0.0, 5.0), "cannot edit a text this way"),
    (edit.cut_params, (ELLIPSE, [L((0, -9), (0, 9))]), "cannot edit a ellipse this way"),
    (edit.trim, (TEXT, [], [0, 0]), "a text cannot be trimmed"),
    (edit.trim, (ELLIPSE, [], [0, 0]), "a ellipse cannot be trimmed"),
    (edit.trim, (C((0, 0), 5), [L((0, 0), (10, 0))], [5, 0]),
     "a circle needs two cutting edges across it"),
    (edit.trim, (L((0, 0), (10, 0)), [L((10, -1), (10, 1))], [5, 0]),
     "nothing crosses it there: pick a cutting edge that crosses it"),
    (edit.trim, (L((0, 0), (10, 0)), [], [5, 0]),
     "nothing crosses it there: pick a cutting edge that crosses it"),
    (edit.break_at, (C((0, 0), 5), [5, 0]), "a circle is broken between two points"),
    (edit.break_at, (SPLINE, [0, 0], [1, 1]), "cannot edit a spline this way"),
    (edit.extend, (L((0, 0), (10, 0)), [L((15, -5), (15, 5))], [1, 0]),
     "no boundary edge lies ahead of that end"),
    (edit.extend, (L((0, 0), (10, 0)), [], [9, 0]), "no boundary edge lies ahead of that end"),
    (edit.extend, (L((0, 0), (0, 0)), [L((5, -5), (5, 5))], [0, 0]),
     "no boundary edge lies ahead of that end"),
    (edit.extend, (L((0, 0), (10, 0)), [TEXT, {"type": "point", "p": [20, 0]}], [9, 0]),
     "no boundary edge lies ahead of that end"),
    (edit.extend, (A((0, 0), 10, 0, 90), [L((5, 0), (5, 20))], [0, 10]),
     "no boundary edge lies ahead of that end"),
    (edit.extend, (PL(SQUARE, True), [L((50, -50), (50, 50))], [10, 1]), "a pline cannot be extended"),
    (edit.extend, (PL([(0, 0)]), [L((50, -50), (50, 50))], [0, 0]),
     "a pline of fewer than two points cannot be extended"),
    (edit.extend, (C((0, 0), 1), [], [0, 0]), "a circle cannot be extended"),
    (edit.extend, (ELLIPSE, [], [0, 0]), "a ellipse cannot be extended"),
    (edit.offset, (TEXT, 0, [0, 0]), "the offset distance must be greater than zero"),
    (edit.offset, (L((0, 0), (1, 0)), -1, [0, 0]), "the offset distance must be greater than zero"),
    (edit.offset, (C((0, 0), 2), 2, [0, 0]), "the offset would leave no radius"),
    (edit.offset, (A((0, 0), 2, 0, 90), 3, [0.5, 0]), "the offset would leave no radius"),
    (edit.offset, (PL([(1, 1)]), 1, [0, 0]), "nothing to offset"),
    (edit.offset, (PL([(1, 1), (1, 1 + 1e-13)]), 1, [0, 0]), "nothing to offset"),
    (edit.offset, (TEXT, 1, [0, 0]), "a text cannot be offset"),
    (edit.fillet, (A((0, 0), 1, 0, 90), L((0, 0), (0, 1)), 0, [1, 0], [0, 1]),
     "fillets and chamfers join two lines"),
    (edit.chamfer, (L((0, 0), (1, 0)), PL(SQUARE), 1, 1, [1, 0], [0, 1]),
     "fillets and chamfers join two lines"),
    (edit.fillet, (L((0, 0), (10, 0)), L((0, 1), (10, 1)), 2, [5, 0], [5, 1]), "the lines are parallel"),
    (edit.fillet, (L((0, 0), (10, 0)), L((0, 0), (0, 0)), 0, [5, 0], [0, 0]), "the lines are parallel"),
    (edit.chamfer, (L((0, 0), (10, 0)), L((20, 0), (30, 0)), 1, 1, [5, 0], [25, 0]),
     "the lines are parallel"),
    (edit.fillet, (L((0, 0), (10, 0)), L((0, 0), (0, 10)), 10.1, [5, 0], [0, 5]),
     "the radius is too large for these lines"),
    (edit.chamfer, (L((0, 0), (10, 0)), L((0, 0), (0, 10)), 3, 11, [5, 0], [0, 5]),
     "the chamfer is longer than the lines"),
    (edit.arc_3p, ([0, 0], [1, 1], [2, 2]), "the three points lie on a line"),
    (edit.arc_3p, ([0, 0], [1, 1], [0, 0]), "the three points lie on a line"),
    (edit.circle_3p, ([0, 0], [1, 1], [2, 2]), "the three points lie on a line"),
    (edit.explode, (C((0, 0), 1),), "a circle cannot be exploded"),
    (edit.explode, (L((0, 0), (1, 0)),), "a line cannot be exploded"),
    (edit.explode, (SPLINE,), "a spline cannot be exploded"),
]


@pytest.mark.parametrize("fn, args, message", ERRORS,
                         ids=[f"{f.__name__}-{m[:24]}" for f, _, m in ERRORS])
def test_refusals(fn, args, message):
    with pytest.raises(EditError) as err:
        call(fn, *args)
    assert str(err.value) == message


def test_lookup_errors_pass_through():
    with pytest.raises(KeyError):
        edit.trim({"type": "line", "p1": [0, 0]}, [L((1, -1), (1, 1))], [0, 0])
    with pytest.raises(KeyError):
        edit.param({"p1": [0, 0]}, [0, 0])


# --- pieces and cuts -------------------------------------------------------------------------

@pytest.mark.parametrize("e, s0, s1, want", [
    (L((0, 0), (10, 0), id=4, **PROPS), 0.25, 0.75, line((2.5, 0), (7.5, 0), **PROPS)),
    (L((0, 0), (10, 0)), 0.5, 0.5, None), (L((0, 0), (10, 0)), 0.6, 0.5, None),
    (L((0, 0), (10, 0)), -0.5, 0.5, line((-5, 0), (5, 0))),
    (L((0, 0), (1000, 0)), 0.5, 0.5 + 5e-10, None),
    (C((0, 0), 5, id=3), 300, 420, arc((0, 0), 5, 300.0, 60.0)),
    (A((0, 0), 5, 350, 10), 5, 15, arc((0, 0), 5, 355.0, 5.0)),
    (PL([(0, 0), (10, 0), (10, 10)]), 5, 15, pl([(5, 0), (10, 0), (10, 5)])),
    (PL(SQUARE, True), 35, 40, pl([(0, 5), (0, 0)])),
    (PL([(0, 0), (10, 0), (10, 10)]), 2, 3, pl([(2, 0), (3, 0)])),
    (PL([(0, 0), (10, 0), (10, 10)]), 25, 30, None),
    (TEXT, 1.0, 1.0, None),
    # A cut exactly at a vertex keeps that vertex once.
    (PL([(0, 0), (10, 0), (10, 10)]), 0, 10, pl([(0, 0), (10, 0)])),
    (PL([(0, 0), (10, 0), (10, 10)]), 10, 20, pl([(10, 0), (10, 10)])),
    (PL(SQUARE, True), 10, 30, pl([(10, 0), (10, 10), (0, 10)])),
])
def test_piece(e, s0, s1, want):
    got = call(edit.piece, e, s0, s1)
    if want is None:
        assert got is None
    else:
        same(got, want)


def test_piece_centre_is_a_new_list():
    e = C((1, 2), 5)
    assert call(edit.piece, e, 0, 90)["c"] is not e["c"]


def test_cut_params():
    e = L((0, 0), (10, 0))
    cutters = [L((8, -1), (8, 1)), L((2, -1), (2, 1)), e, L((8, -2), (8, 2)), copy.deepcopy(e)]
    assert call(edit.cut_params, e, cutters) == [0.2, 0.8]
    assert edit.cut_params(TEXT, [e]) == [] and edit.cut_params(ELLIPSE, []) == []


# --- trim ------------------------------------------------------------------------------------

CUT2 = [L((2, -1), (2, 1)), L((8, -1), (8, 1))]


@pytest.mark.parametrize("e, cutters, pick, want", [
    (L((0, 0), (10, 0), id=5, **PROPS), CUT2, (5, 0.1),
     [line((0, 0), (2, 0), **PROPS), line((8, 0), (10, 0), **PROPS)]),
    (L((0, 0), (10, 0)), CUT2, (1, 0), [line((2, 0), (10, 0))]),
    (L((0, 0), (10, 0)), CUT2, (9, 0), [line((0, 0), (8, 0))]),
    (L((0, 0), (10, 0)), CUT2, (-3, 0), [line((2, 0), (10, 0))]),
    (L((0, 0), (10, 0)), CUT2, (2, 0), [line((0, 0), (2, 0)), line((8, 0), (10, 0))]),
    (C((0, 0), 5), [L((0, -10), (0, 10))], (5, 0), [arc((0, 0), 5, 90.0, 270.0)]),
    (C((0, 0), 5), [L((0, -10), (0, 10))], (-5, 0), [arc((0, 0), 5, 270.0, 90.0)]),
    (A((0, 0), 5, 0, 180), [L((0, 0), (0, 10))], (3, 4), [arc((0, 0), 5, 90.0, 180.0)]),
    (A((0, 0), 5, 0, 180), [L((0, 0), (0, 10))], (0, -5), [arc((0, 0), 5, 0.0, 90.0)]),
    (PL([(0, 0), (10, 0), (10, 10)]), [L((5, 5), (15, 5))], (10, 8), [pl([(0, 0), (10, 0), (10, 5)])]),
    (PL([(0, 0), (10, 0), (10, 10)]), [L((5, 5), (15, 5))], (3, 0), [pl([(10, 5), (10, 10)])]),
    (PL(SQUARE, True), [L((5, -1), (5, 11))], (10, 5),
     [pl([(0, 0), (5, 0)]), pl([(5, 10), (0, 10), (0, 0)])]),
    (PL(SQUARE, True), [L((5, -1), (5, 11))], (0, 5), [pl([(0, 0), (10, 0), (10, 10), (5, 10)])]),
    # Never trimmed across the first vertex: it acts as a further cut.
    (PL(SQUARE, True), [L((5, -1), (5, 1))], (10, 5), [pl([(0, 0), (5, 0)])]),
    # A closed polyline of two vertices is trimmed as its one open segment.
    (PL([(0, 0), (10, 0)], True), CUT2, (5, 0), [pl([(0, 0), (2, 0)]), pl([(8, 0), (10, 0)])]),
    (PL([(0, 0), (10, 0)], True), CUT2, (9, 0), [pl([(0, 0), (8, 0)])]),
])
def test_trim(e, cutters, pick, want):
    same(call(edit.trim, e, cutters, list(pick)), want)


@pytest.mark.parametrize("e, cutters, pick, want", [
    (L((-30.3, 130.1), (130.7, 130.1)), [L((0, 0), (0, 200)), L((100, 0), (100, 200))],
     (120, 130.1), [line((-30.3, 130.1), (100.0, 130.1))]),
    (L((-30.3, 130.1), (130.7, 130.1)), [L((0, 0), (0, 200)), L((100, 0), (100, 200))],
     (50, 130.1), [line((-30.3, 130.1), (0.0, 130.1)), line((100.0, 130.1), (130.7, 130.1))]),
    (L((-12.7, 3.7), (171.9, 44.1)), [L((-100, 13.1), (300, 13.1))], (0, 0),
     [{"type": "line", "p1": [pytest.approx(30.251485148515, abs=1e-9), 13.1],
       "p2": [171.9, 44.1]}]),
    (PL([(-30.3, 130.1), (130.7, 130.1), (130.7, 200)]), [L((100, 0), (100, 300))], (0, 130.1),
     [pl([(100.0, 130.1), (130.7, 130.1), (130.7, 200)])]),
])
def test_trimmed_ends_lie_on_axis_aligned_edges_exactly(e, cutters, pick, want):
    assert call(edit.trim, e, cutters, list(pick)) == want


def test_extended_end_lies_on_an_axis_aligned_edge_exactly():
    got = edit.extend(L((-30.3, 130.1), (60.7, 130.1)), [L((100, 0), (100, 200))], [60, 130.1])
    assert got["p2"] == [100.0, 130.1]


def test_trim_through_a_vertex_keeps_no_repeated_point():
    e = PL([(0, 0), (10, 0), (10, 10)])
    got = call(edit.trim, e, [L((5, -5), (15, 5))], [10, 8])
    same(got, [pl([(0, 0), (10, 0)])])


def test_trim_cut_whole():
    e = L((0, 0), (10, 0))
    assert call(edit.trim, e, [L((1e-7, -1), (1e-7, 1))], [5, 0]) == [line((0, 0), (1e-7, 0))]


# --- break -----------------------------------------------------------------------------------

@pytest.mark.parametrize("e, p1, p2, want", [
    (L((0, 0), (10, 0), id=2, **PROPS), (4, 0), None,
     [line((0, 0), (4, 0), **PROPS), line((4, 0), (10, 0), **PROPS)]),
    (L((0, 0), (10, 0)), (2, 0), (7, 0), [line((0, 0), (2, 0)), line((7, 0), (10, 0))]),
    (L((0, 0), (10, 0)), (7, 0), (2, 0), [line((0, 0), (2, 0)), line((7, 0), (10, 0))]),
    (L((0, 0), (10, 0), id=1), (10, 0), None, [line((0, 0), (10, 0))]),
    (L((0, 0), (10, 0)), (4, 0), (4, 0), [line((0, 0), (4, 0)), line((4, 0), (10, 0))]),
    (C((0, 0), 5), (5, 0), (0, 5), [arc((0, 0), 5, 90.0, 0.0)]),
    (C((0, 0), 5), (0, 5), (5, 0), [arc((0, 0), 5, 0.0, 90.0)]),
    (C((0, 0), 5), (5, 0), (7, 0), []),
    (A((0, 0), 5, 0, 180), (0, 5), (5 * math.cos(1), 5 * math.sin(1)),
     [arc((0, 0), 5, 0.0, math.degrees(1)), arc((0, 0), 5, 90.0, 180.0)]),
    (PL(SQUARE, True), (0, 8), (0, 3), [pl([(0, 0), (10, 0), (10, 10), (0, 10), (0, 8)]),
                                        pl([(0, 3), (0, 0)])]),
    (PL(SQUARE, True), (0, 0), None, [pl(SQUARE + [(0, 0)])]),
    (PL([(0, 0), (10, 0), (10, 10)]), (10, 4), (10, 4), [pl([(0, 0), (10, 0), (10, 4)]),
                                                        pl([(10, 4), (10, 10)])]),
])
def test_break(e, p1, p2, want):
    got = call(edit.break_at, e, list(p1), None if p2 is None else list(p2))
    same(got, want)


# --- extend ----------------------------------------------------------------------------------

B15 = L((15, -5), (15, 5))


@pytest.mark.parametrize("e, bounds, pick, want", [
    (L((0, 0), (10, 0), id=3, **PROPS), [B15], (9, 1), L((0, 0), (15.0, 0.0), id=3, **PROPS)),
    (L((0, 0), (10, 0)), [L((-3, -5), (-3, 5))], (5, 0), L((-3.0, 0.0), (10, 0))),
    (L((0, 0), (10, 0)), [L((5, -5), (5, 5)), L((-3, -5), (-3, 5)), L((30, -5), (30, 5)), B15],
     (9, 0), L((0, 0), (15.0, 0.0))),
    (L((0, 0), (15, 0)), [B15, L((20, -5), (20, 5))], (14, 0), L((0, 0), (20.0, 0.0))),
    (L((0, 0), (10, 0)), [L((15, 1), (15, 5)), L((18, -1), (18, 1))], (9, 0), L((0, 0), (18.0, 0.0))),
    (L((0, 0), (10, 0)), [C((20, 0), 3)], (9, 0), L((0, 0), (17.0, 0.0))),
    (L((0, 0), (10, 0)), [A((20, 0), 3, 90, 270), A((30, 0), 3, 0, 180)], (9, 0),
     L((0, 0), (17.0, 0.0))),
    (L((0, 0), (10, 0)), [PL([(12, -1), (12, 1)]), ELLIPSE], (9, 0), L((0, 0), (12.0, 0.0))),
    (A((0, 0), 10, 0, 90, id=8), [L((-5, -20), (-5, 20))], (0, 10), A((0, 0), 10, 0, 120.0, id=8)),
    (A((0, 0), 10, 0, 90), [L((-5, -20), (-5, 20))], (10, 0), A((0, 0), 10, 240.0, 90)),
    (PL([(0, 0), (10, 0), (10, 10)], id=6), [L((-50, 20), (50, 20))], (10, 9),
     PL([(0, 0), (10, 0), (10.0, 20.0)], id=6)),
    (PL([(0, 0), (10, 0), (10, 10)]), [L((-5, -5), (-5, 5))], (1, 0),
     PL([(-5.0, 0.0), (10, 0), (10, 10)])),
])
def test_extend(e, bounds, pick, want):
    same(call(edit.extend, e, bounds, list(pick)), want)


def test_extend_skips_itself_and_moves_p1_at_halfway():
    e = L((0, 0), (10, 0))
    with pytest.raises(EditError):
        edit.extend(e, [e], [9, 0])
    got = edit.extend(e, [L((-2, -1), (-2, 1)), B15], [5, 7])
    assert got["p1"] == [-2.0, 0.0] and got["p2"] == [10, 0]


# --- offset ----------------------------------------------------------------------------------

@pytest.mark.parametrize("e, d, side, want", [
    (L((0, 0), (10, 0), id=1, **PROPS), 2, (5, 3), L((0.0, 2.0), (10.0, 2.0), id=1, **PROPS)),
    (L((0, 0), (10, 0)), 2, (5, -3), L((0.0, -2.0), (10.0, -2.0))),
    (L((0, 0), (10, 0)), 2, (5, 0), L((0.0, 2.0), (10.0, 2.0))),
    (L((10, 0), (0, 0)), 2, (5, 3), L((10.0, 2.0), (0.0, 2.0))),
    (L((3, 3), (3, 3)), 2, (5, 3), L((3.0, 3.0), (3.0, 3.0))),
    (C((0, 0), 5, id=2), 2, (3, 0), C((0, 0), 3.0, id=2)),
    (C((0, 0), 5), 2, (5, 0), C((0, 0), 7.0)),
    (C((0, 0), 5), 2, (8, 0), C((0, 0), 7.0)),
    (C((0, 0), 2), 1.5, (0, 0), C((0, 0), 0.5)),
    (A((0, 0), 5, 0, 90, id=9), 1, (-1, -1), A((0, 0), 4.0, 0, 90, id=9)),
    (PL([(0, 0), (10, 0), (10, 10)], id=4, **PROPS), 1, (5, 1),
     pl([(0, 1), (9, 1), (9, 10)], **PROPS)),
    (PL([(0, 0), (10, 0), (10, 10)]), 1, (5, -1), pl([(0, -1), (11, -1), (11, 10)])),
    (PL(SQUARE, True), 1, (5, 5), pl([(1, 1), (9, 1), (9, 9), (1, 9)], True)),
    (PL(SQUARE, True), 1, (5, -2), pl([(-1, -1), (11, -1), (11, 11), (-1, 11)], True)),
    (PL([(0, 0), (5, 0), (10, 0)]), 1, (2, 1), pl([(0, 1), (5, 1), (10, 1)])),
    # Repeated consecutive points count as one.
    (PL([(0, 0), (10, 0), (10, 0), (10, 10)]), 1, (5, 1), pl([(0, 1), (9, 1), (9, 10)])),
    (PL([(0, 0), (0, 1e-13), (10, 0), (10, 10)]), 1, (5, 1), pl([(0, 1), (9, 1), (9, 10)])),
    (PL(SQUARE + [(0, 0)], True), 1, (5, 5), pl([(1, 1), (9, 1), (9, 9), (1, 9)], True)),
])
def test_offset(e, d, side, want):
    same(call(edit.offset, e, d, list(side)), want)


@pytest.mark.parametrize("e, closed", [
    (SPLINE, False), ({**SPLINE, "closed": True}, True), (ELLIPSE, True),
    ({**ELLIPSE, "a0": 0, "a1": 90}, True),
])
def test_offset_curves_become_polylines(e, closed):
    got = call(edit.offset, {**e, "id": 5, "layer": "A"}, 0.5, [0, -20])
    assert list(got) == ["layer", "type", "pts", "closed"] and got["closed"] is closed
    whole = e["type"] == "ellipse" and e["a1"] == 360 or e.get("closed") is True
    n = len(geom.points(e)) - (1 if whole else 0)
    assert len(got["pts"]) == n


# --- fillet and chamfer ----------------------------------------------------------------------

H = L((0, 0), (10, 0), id=1, **PROPS)
V = L((0, 0), (0, 10), id=2, layer="Hidden")


@pytest.mark.parametrize("args, want", [
    ((H, V, 2, [5, 0], [0, 5]),
     (L((10, 0), (2, 0), id=1, **PROPS), L((0, 10), (0, 2), id=2, layer="Hidden"),
      arc((2.0, 2.0), 2.0, 180.0, 270.0, **PROPS))),
    ((V, H, 2, [0, 5], [5, 0]),
     (L((0, 10), (0, 2), id=2, layer="Hidden"), L((10, 0), (2, 0), id=1, **PROPS),
      arc((2.0, 2.0), 2.0, 180.0, 270.0, layer="Hidden"))),
    ((H, V, 0, [5, 0], [0, 5]),
     (L((10, 0), (0, 0), id=1, **PROPS), L((0, 10), (0, 0), id=2, layer="Hidden"), None)),
    ((H, V, -1, [5, 0], [0, 5]),
     (L((10, 0), (0, 0), id=1, **PROPS), L((0, 10), (0, 0), id=2, layer="Hidden"), None)),
    ((H, V, 10, [5, 0], [0, 5]),
     (L((10, 0), (10, 0), id=1, **PROPS), L((0, 10), (0, 10), id=2, layer="Hidden"),
      arc((10.0, 10.0), 10.0, 180.0, 270.0, **PROPS))),
    ((L((0, 0), (10, 0)), L((12, 2), (12, 10)), 1, [5, 0], [12, 5]),
     (L((0, 0), (11, 0)), L((12, 10), (12, 1)), arc((11, 1), 1.0, 270.0, 0.0))),
    ((L((-10, 0), (10, 0)), L((0, -10), (0, 10)), 1, [5, 0], [0, -5]),
     (L((10, 0), (1, 0)), L((0, -10), (0, -1)), arc((1, -1), 1.0, 90.0, 180.0))),
    ((L((-10, 0), (10, 0)), L((0, -10), (0, 10)), 1, [-5, 0], [0, 5]),
     (L((-10, 0), (-1, 0)), L((0, 10), (0, 1)), arc((-1, 1), 1.0, 270.0, 0.0))),
])
def test_fillet(args, want):
    got = call(edit.fillet, *args)
    assert got[2] is None if want[2] is None else True
    for g, w in zip(got, want):
        if w is not None:
            if w["type"] == "arc" and w["a1"] == 0.0 and g["a1"] > 359:
                g = {**g, "a1": g["a1"] - 360.0}
            same(g, w, 1e-9)


def test_fillet_120_degrees():
    e2 = L((0, 0), (-5, 5 * math.sqrt(3)))
    a, b, arc_ = call(edit.fillet, L((0, 0), (10, 0)), e2, 1, [5, 0], [-1, 1])
    assert math.hypot(*a["p2"]) == pytest.approx(1 / math.tan(math.radians(60)), abs=1e-12)
    assert math.hypot(*b["p2"]) == pytest.approx(1 / math.tan(math.radians(60)), abs=1e-12)


@pytest.mark.parametrize("d1, d2, want", [
    (3, 4, (L((10, 0), (3, 0), id=1, **PROPS), L((0, 10), (0, 4), id=2, layer="Hidden"),
            line((3, 0), (0, 4), **PROPS))),
    (0, 4, (L((10, 0), (0, 0), id=1, **PROPS), L((0, 10), (0, 4), id=2, layer="Hidden"),
            line((0, 0), (0, 4), **PROPS))),
    (0, 0, (L((10, 0), (0, 0), id=1, **PROPS), L((0, 10), (0, 0), id=2, layer="Hidden"), None)),
])
def test_chamfer(d1, d2, want):
    got = call(edit.chamfer, H, V, d1, d2, [5, 0], [0, 5])
    assert (got[2] is None) == (want[2] is None)
    same([g for g in got if g is not None], [w for w in want if w is not None])


# --- construction shapes ---------------------------------------------------------------------

@pytest.mark.parametrize("fn, args, want", [
    (edit.rectangle, ([0, 0], [4, 3]), {"type": "pline", "closed": True,
                                        "pts": [[0.0, 0.0], [4.0, 0.0], [4.0, 3.0], [0.0, 3.0]]}),
    (edit.rectangle, ([0, 3], [4, 0]), {"type": "pline", "closed": True,
                                        "pts": [[0.0, 3.0], [4.0, 3.0], [4.0, 0.0], [0.0, 0.0]]}),
    (edit.rectangle, ([0, 0], [4, 3], {"layer": "A", "type": "x", "pts": []}),
     {"layer": "A", "type": "pline", "closed": True,
      "pts": [[0.0, 0.0], [4.0, 0.0], [4.0, 3.0], [0.0, 3.0]]}),
    (edit.polygon, ([0, 0], 10, 4), {"type": "pline", "closed": True,
                                     "pts": [[0, 10], [-10, 0], [0, -10], [10, 0]]}),
    (edit.polygon, ([0, 0], 10, 4, 0, {"layer": "B"}),
     {"layer": "B", "type": "pline", "closed": True, "pts": [[10, 0], [0, 10], [-10, 0], [0, -10]]}),
    (edit.polygon, ([0, 0], 10, 0), {"type": "pline", "closed": True, "pts": []}),
    (edit.arc_3p, ([10, 0], [0, 10], [-10, 0]), arc((0, 0), 10.0, 0.0, 180.0)),
    (edit.arc_3p, ([-10, 0], [0, 10], [10, 0]), arc((0, 0), 10.0, 0.0, 180.0)),
    (edit.arc_3p, ([10, 0], [0, -10], [-10, 0]), arc((0, 0), 10.0, 180.0, 0.0)),
    (edit.circle_3p, ([10, 0], [0, 10], [-10, 0]), {"type": "circle", "c": [0.0, 0.0], "r": 10.0}),
])
def test_shapes(fn, args, want):
    got = call(fn, *args)
    if "pts" in got and got["type"] == "pline" and "layer" not in want:
        assert list(got) == ["type", "closed", "pts"]
    same(got, want, 1e-12)


# --- join ------------------------------------------------------------------------------------

AP, P_, BP, CP = (0, 0), (10, 0), (20, 0), (10, 10)


@pytest.mark.parametrize("ents, want", [
    ([L((0, 0), (10, 0), id=1, **PROPS), L((10, 0), (20, 0), id=2)], [line((0, 0), (20, 0), **PROPS)]),
    ([L((0, 0), (10, 0)), L((20, 0), (10, 0))], [line((0, 0), (20, 0))]),
    ([L((0, 0), (10, 0)), L((10, 0), (10, 10))], [pl([(0, 0), (10, 0), (10, 10)])]),
    ([L((0, 0), (10, 0)), L((10, 0), (0, 10)), L((0, 10), (0, 0))],
     [pl([(0, 0), (10, 0), (0, 10)], True)]),
    ([L((0, 0), (10, 0)), L((10, 0), (0, 0))], [pl([(0, 0), (10, 0), (0, 0)])]),
    ([L(AP, P_), L(P_, CP), L(P_, (10, -10))], [pl([AP, P_, CP]), line(P_, (10, -10))]),
    ([L((0, 0), (10, 0)), L((-10, 0), (0, 1e-6))], [line((0, 0), (10, 0)), line((-10, 0), (0, 1e-6))]),
    ([L((0, 0), (10, 0), id=7)], [line((0, 0), (10, 0))]),
    ([PL([(0, 0), (4, 0)])], [line((0, 0), (4, 0))]),
    ([PL([(0, 0), (4, 0), (9, 0)])], [line((0, 0), (9, 0))]),
    ([PL([(0, 0), (4, 0), (4, 4), (0, 4), (0, 0)])], [pl([(0, 0), (4, 0), (4, 4), (0, 4)], True)]),
    ([C((0, 0), 1), L((1, 0), (5, 0)), PL(SQUARE, True), TEXT],
     [line((1, 0), (5, 0)), C((0, 0), 1), PL(SQUARE, True), TEXT]),
    ([A((0, 0), 5, 90, 180), A((0, 0), 5, 270, 360), A((0, 0), 5, 0, 90, id=3, layer="Q"),
      A((0, 0), 5, 180, 270)], [{"layer": "Q", "type": "circle", "c": [0, 0], "r": 5}]),
    ([A((0, 0), 5, 0, 90), A((0, 0), 5, 90, 180), A((0, 0), 5, 180, 270), A((0, 0), 5, 270, 0)],
     [C((0, 0), 5)]),
    ([A((0, 0), 5, 0, 90, id=3, **PROPS), A((0, 0), 5, 90, 180, id=4)],
     [A((0, 0), 5, 0, 180, id=3, **PROPS)]),
    # One pass: 10-30, 300-350, 350-10 give two arcs.
    ([A((0, 0), 5, 10, 30), A((0, 0), 5, 300, 350), A((0, 0), 5, 350, 10)],
     [A((0, 0), 5, 10, 30), A((0, 0), 5, 300, 10)]),
    ([A((0, 0), 5, 0, 100), A((0, 0), 5, 50, 150)], [A((0, 0), 5, 0, 100), A((0, 0), 5, 50, 150)]),
    ([A((0, 0), 5, 0, 90), A((0, 0), 5 + 1e-6, 90, 180)], [A((0, 0), 5, 0, 90), A((0, 0), 5 + 1e-6, 90, 180)]),
    ([A((0, 0), 5, 30, 30)], [C((0, 0), 5)]),
    ([A((0, 0), 5, 0, 359.9999995)], [C((0, 0), 5)]),
    ([A((0, 0), 5, 0, 360.0000005)], [A((0, 0), 5, 0, 360.0000005)]),
    ([A((0, 0), 5, 0, 180), A((0, 0), 5, 180, 0.0000005)], [C((0, 0), 5)]),
])
def test_join(ents, want):
    same(call(edit.join, ents), want, 1e-9)


def test_join_keeps_unjoined_records_and_arc_id():
    circle = C((0, 0), 1)
    out = edit.join([circle, A((0, 0), 5, 0, 90, id=3)])
    assert out[1] is circle and out[0]["id"] == 3


# --- stretch ---------------------------------------------------------------------------------

def test_stretch_cases():
    inside_circle = C((5, 5), 1, id=1)
    crossing_circle = C((9, 5), 2, id=2)
    ents = [L((1, 1), (20, 1), id=3), L((1, 1), (2, 2), id=4), PL(SQUARE, True, id=5),
            inside_circle, crossing_circle, TEXT,
            {"type": "dim", "kind": "linear", "p1": [1, 1], "p2": [20, 1], "pos": [5, 8],
             "dir": "h", "id": 6}]
    got = call(edit.stretch, ents, [0, 0], [10, 10], [1, 2])
    assert len(got) == len(ents)
    same(got[0], L((2.0, 3.0), (20, 1), id=3))
    same(got[1], L((2.0, 3.0), (3.0, 4.0), id=4))
    same(got[2], PL([(1.0, 2.0), (11.0, 2.0), (11.0, 12.0), (1.0, 12.0)], True, id=5))
    same(got[3], C((6.0, 7.0), 1, id=1))
    assert got[4] is crossing_circle
    assert got[6]["p1"] == [2.0, 3.0] and got[6]["pos"] == [6.0, 10.0] and got[6]["p2"] == [20, 1]
    assert "c" not in got[6]


def test_stretch_border_and_swapped_corners():
    e = PL([(0, 0), (10, 0), (10, 10), (20, 20)], id=1)
    got = edit.stretch([e], [0, 0], [10, 10], [1, 0])[0]
    assert got["pts"] == [[1.0, 0.0], [11.0, 0.0], [11.0, 10.0], [20, 20]]
    ents = [L((1, 1), (2, 2)), PL(SQUARE), C((1, 1), 0.1)]
    got = edit.stretch(ents, [10, 0], [0, 10], [5, 5])
    assert got[:2] == ents[:2] and got[0] is not ents[0] and got[2] is ents[2]
    assert edit.stretch([], [0, 0], [1, 1], [1, 1]) == []
    zero = edit.stretch([L((1, 1), (2, 2)), L((1, 1), (50, 50))], [0, 0], [10, 10], [0, 0])
    assert zero == [L((1.0, 1.0), (2.0, 2.0)), L((1.0, 1.0), (50, 50))]


# --- arrays ----------------------------------------------------------------------------------

def test_array_rect():
    a, b = L((0, 0), (1, 0), id=1), C((0, 0), 1, id=2)
    assert call(edit.array_rect, [a], 1, 1, 5, 5) == []
    assert edit.array_rect([a], 0, 3, 5, 5) == [] and edit.array_rect([a], 3, 0, 5, 5) == []
    got = call(edit.array_rect, [a, b], 1, 3, 10, 7)
    assert got == [geom.move(a, (10, 0)), geom.move(b, (10, 0)),
                   geom.move(a, (20, 0)), geom.move(b, (20, 0))]
    got = edit.array_rect([a], 2, 2, 10, -7)
    assert got == [geom.move(a, (10, 0)), geom.move(a, (0, -7)), geom.move(a, (10, -7))]
    assert all(g["id"] == 1 for g in got)


@pytest.mark.parametrize("count, total, angles", [
    (4, 360, [90, 180, 270]), (4, -360, [-90, -180, -270]), (3, 180, [90, 180]), (2, 90, [90]),
    (4, 360.0000000005, [90.0000000001250, 180.000000000250, 270.000000000375]),
    (4, 361, [361 / 3, 2 * 361 / 3, 361]), (4, 720, [240, 480, 720]),
    (1, 360, []), (0, 360, []), (-3, 90, []),
])
def test_array_polar_angles(count, total, angles):
    e = A((10, 0), 1, 0, 90, id=4)
    got = call(edit.array_polar, [e], [0, 0], count, total)
    assert len(got) == len(angles)
    for g, a in zip(got, angles):
        same(g, geom.rotate(e, [0, 0], a), 1e-9)


def test_array_polar_keeps_orientation():
    t = {**TEXT, "p": [10, 0], "angle": 30, "id": 9}
    lo, hi = geom.bbox(t)
    m = (lo + hi) / 2
    got = call(edit.array_polar, [t], [0, 0], 6, 360, rotate_items=False)
    assert len(got) == 5
    for g in got:
        glo, ghi = geom.bbox(g)
        assert g["angle"] == 30 and g["id"] == 9
        assert math.hypot(*((glo + ghi) / 2)) == pytest.approx(math.hypot(*m), abs=1e-9)


# --- explode ---------------------------------------------------------------------------------

@pytest.mark.parametrize("e, want", [
    (PL(SQUARE, True, **PROPS, id=3), [line(a, b, **PROPS) for a, b in
                                      zip(SQUARE, SQUARE[1:] + SQUARE[:1])]),
    (PL(SQUARE), [line(a, b) for a, b in zip(SQUARE, SQUARE[1:])]),
    (PL([(0, 0), (1, 0)], True), [line((0, 0), (1, 0))]),
    (PL([(0, 0)]), []),
])
def test_explode_polyline(e, want):
    same(call(edit.explode, e), want)


ANNOTATIONS = [
    {"type": "dim", "kind": "linear", "p1": [0, 0], "p2": [40, 0], "pos": [20, 10], "dir": "h",
     "id": 4, **PROPS},
    {"type": "dim", "kind": "angular", "c": [0, 0], "p1": [10, 0], "p2": [0, 10], "pos": [7, 7],
     "id": 5, "layer": "Dimensions"},
    {"type": "dim", "kind": "radius", "c": [0, 0], "r": 5, "pos": [8, 8], "colour": 1},
    {"type": "leader", "pts": [[0, 0], [10, 10], [20, 10]], "text": "Note", "id": 6, **PROPS},
    {"type": "hatch", "loops": [SQUARE, [(20, 0), (30, 0), (30, 5)]], "pattern": "solid", "id": 7},
    {"type": "hatch", "loops": [SQUARE], "pattern": "cross", "scale": 1, "angle": 0, **PROPS},
]


@pytest.mark.parametrize("e", ANNOTATIONS, ids=lambda e: e["type"] + "-" + e.get("kind", e.get("pattern", "")))
def test_explode_annotation_one_record_per_piece(e):
    pieces = annotate.graphics(e)
    got = call(edit.explode, e)
    assert len(got) == len(pieces) > 0
    props = {k: e[k] for k in edit.KEEP if k in e}
    for rec, (kind, data) in zip(got, pieces):
        assert "id" not in rec and {k: rec[k] for k in edit.KEEP if k in rec} == props
        assert list(rec)[:len(props)] == list(props)
        pts = geom.P(data) if kind != "text" else None
        if kind == "line":
            if len(pts) == 2:
                same(rec, line(pts[0], pts[1], **props))
            else:
                same(rec, pl(pts.tolist(), **props))
        elif kind in ("solid", "fill"):
            same(rec, {**props, "type": "hatch", "pattern": "solid", "loops": [pts.tolist()]})
        else:
            assert rec == {**props, **data} and rec["type"] == "text"


def test_explode_kinds():
    leader = edit.explode(ANNOTATIONS[3])
    assert leader[0]["type"] == "pline" and len(leader[0]["pts"]) == 3
    solid = edit.explode(ANNOTATIONS[4])
    assert [r["type"] for r in solid] == ["hatch", "hatch"] and all(len(r["loops"]) == 1 for r in solid)
    assert "scale" not in solid[0] and "angle" not in solid[0]
    dim = [r["type"] for r in edit.explode(ANNOTATIONS[0])]
    assert {"line", "hatch", "text"} <= set(dim)


# --- which results keep the source's id ------------------------------------------------------

KEEPS_ID = [
    ("extend", lambda: edit.extend(L((0, 0), (10, 0), id=1), [B15], [9, 0]), True),
    ("offset line", lambda: edit.offset(L((0, 0), (10, 0), id=1), 1, [0, 1]), True),
    ("offset circle", lambda: edit.offset(C((0, 0), 5, id=1), 1, [0, 1]), True),
    ("offset arc", lambda: edit.offset(A((0, 0), 5, 0, 90, id=1), 1, [0, 1]), True),
    ("offset pline", lambda: edit.offset(PL(SQUARE, id=1), 1, [0, 1]), False),
    ("offset ellipse", lambda: edit.offset({**ELLIPSE, "id": 1}, 1, [0, 1]), False),
    ("offset spline", lambda: edit.offset({**SPLINE, "id": 1}, 1, [0, 1]), False),
    ("fillet lines", lambda: edit.fillet(H, V, 2, [5, 0], [0, 5])[0], True),
    ("fillet second line", lambda: edit.fillet(H, V, 2, [5, 0], [0, 5])[1], True),
    ("fillet arc", lambda: edit.fillet(H, V, 2, [5, 0], [0, 5])[2], False),
    ("chamfer bevel", lambda: edit.chamfer(H, V, 1, 1, [5, 0], [0, 5])[2], False),
    ("stretch", lambda: edit.stretch([L((0, 0), (10, 0), id=1)], [-1, -1], [1, 1], [1, 1])[0], True),
    ("array rect", lambda: edit.array_rect([L((0, 0), (1, 0), id=1)], 1, 2, 5, 5)[0], True),
    ("array polar", lambda: edit.array_polar([L((0, 0), (1, 0), id=1)], [0, 0], 2)[0], True),
    ("join arc", lambda: edit.join([A((0, 0), 1, 0, 90, id=1), A((0, 0), 1, 90, 180, id=2)])[0], True),
    ("join line", lambda: edit.join([L((0, 0), (1, 0), id=1), L((1, 0), (2, 0), id=2)])[0], False),
    ("join circle", lambda: edit.join([A((0, 0), 1, 0, 180, id=1), A((0, 0), 1, 180, 0, id=2)])[0], False),
    ("trim piece", lambda: edit.trim(L((0, 0), (10, 0), id=1), CUT2, [5, 0])[0], False),
    ("break piece", lambda: edit.break_at(L((0, 0), (10, 0), id=1), [5, 0])[0], False),
    ("explode", lambda: edit.explode(PL(SQUARE, id=1))[0], False),
    ("rectangle", lambda: edit.rectangle([0, 0], [1, 1]), False),
    ("polygon", lambda: edit.polygon([0, 0], 1, 5), False),
    ("arc 3p", lambda: edit.arc_3p([1, 0], [0, 1], [-1, 0]), False),
]


@pytest.mark.parametrize("name, make, keeps", KEEPS_ID, ids=[k[0] for k in KEEPS_ID])
def test_which_results_keep_the_id(name, make, keeps):
    assert ("id" in make()) is keeps


# --- invariants on random figures ------------------------------------------------------------

def test_fillet_arc_touches_both_lines():
    rng = random.Random(61)
    done = 0
    while done < 200:
        X = np.array([rng.uniform(-50, 50), rng.uniform(-50, 50)])
        t1, t2 = rng.uniform(0, 360), rng.uniform(0, 360)
        u1 = np.array([math.cos(math.radians(t1)), math.sin(math.radians(t1))])
        u2 = np.array([math.cos(math.radians(t2)), math.sin(math.radians(t2))])
        if abs(u1[0] * u2[1] - u1[1] * u2[0]) < 0.05:
            continue
        e1 = L(X + 2 * u1, X + 60 * u1)
        e2 = L(X + 60 * u2, X + 3 * u2)
        r = rng.uniform(0.1, 5)
        try:
            a, b, arc_ = edit.fillet(e1, e2, r, (X + 30 * u1).tolist(), (X + 30 * u2).tolist())
        except EditError as err:
            assert str(err) == "the radius is too large for these lines"
            continue
        c = geom.P(arc_["c"])
        for rec, u in ((a, u1), (b, u2)):
            T = geom.P(rec["p2"])
            assert abs(math.hypot(*(c - T)) - r) < 1e-9
            assert abs(float((c - T) @ u)) < 1e-9
        ends = {tuple(np.round(geom.polar(c, r, arc_[k]), 6)) for k in ("a0", "a1")}
        assert ends == {tuple(np.round(geom.P(a["p2"]), 6)), tuple(np.round(geom.P(b["p2"]), 6))}
        assert geom.sweep(arc_["a0"], arc_["a1"]) <= 180
        done += 1


def _random_chain(rng, n, closed=False):
    pts = [[rng.uniform(-50, 50), rng.uniform(-50, 50)] for _ in range(n)]
    return PL(pts, closed)


def test_offset_segments_lie_d_from_their_sources():
    rng = random.Random(62)
    for _ in range(100):
        closed = rng.random() < 0.5
        e = _random_chain(rng, rng.randint(3, 7), closed)
        d = rng.uniform(0.1, 3)
        got = edit.offset(e, d, [rng.uniform(-60, 60), rng.uniform(-60, 60)])
        Q, R = geom.P(e["pts"]), geom.P(got["pts"])
        n = len(Q)
        m = n if closed else n - 1
        for i in range(m):
            a, b = Q[i], Q[(i + 1) % n]
            u = (b - a) / math.hypot(*(b - a))
            # Moved segment i runs through points i and i + 1 of the result (corner i
            # joins moved segments i - 1 and i).
            for x in (R[i], R[(i + 1) % n]):
                assert abs(abs(float((x - a) @ np.array([-u[1], u[0]]))) - d) < 1e-9
        for i in range(m):
            a, b = Q[i], Q[(i + 1) % n]
            mid = (R[i] + R[(i + 1) % n]) / 2
            dist, _ = geom.seg_dist(mid, a, b)
            assert dist >= d - 1e-6
    for _ in range(50):
        c = [rng.uniform(-5, 5), rng.uniform(-5, 5)]
        r = rng.uniform(1, 10)
        side = [rng.uniform(-20, 20), rng.uniform(-20, 20)]
        d = rng.uniform(0.1, 0.9)
        got = edit.offset(C(c, r), d, side)
        assert abs(abs(got["r"] - r) - d) < 1e-12


def test_offset_of_each_segment_is_exactly_d():
    rng = random.Random(63)
    for _ in range(200):
        a = np.array([rng.uniform(-50, 50), rng.uniform(-50, 50)])
        b = np.array([rng.uniform(-50, 50), rng.uniform(-50, 50)])
        d = rng.uniform(0.1, 5)
        got = edit.offset(L(a, b), d, [rng.uniform(-60, 60), rng.uniform(-60, 60)])
        for key in ("p1", "p2"):
            dist, _ = geom.seg_dist(got[key], a, b)
            assert abs(dist - d) < 1e-9


def _length(recs):
    return sum(geom.length(r) for r in recs)


def test_trim_and_break_pieces_add_up():
    rng = random.Random(64)
    checked = 0
    for _ in range(150):
        kind = rng.choice(["line", "arc", "open", "closed"])
        if kind == "line":
            e = L([rng.uniform(-50, 50), rng.uniform(-50, 50)], [rng.uniform(-50, 50), rng.uniform(-50, 50)])
        elif kind == "arc":
            e = A([0, 0], rng.uniform(5, 30), rng.uniform(0, 360), rng.uniform(0, 360))
        else:
            e = _random_chain(rng, rng.randint(3, 6), kind == "closed")
        cutters = [L([rng.uniform(-60, 60), rng.uniform(-60, 60)], [rng.uniform(-60, 60), rng.uniform(-60, 60)])
                   for _ in range(4)]
        pick = [rng.uniform(-50, 50), rng.uniform(-50, 50)]
        try:
            kept = edit.trim(e, cutters, pick)
        except EditError:
            continue
        span = edit._span(e)
        s = edit.param(e, pick)
        inner = [c for c in edit.cut_params(e, cutters) if 1e-9 < c < span - 1e-9]
        lo = max([c for c in inner if c <= s], default=0.0)
        hi = min([c for c in inner if c > s], default=span)
        if e["type"] == "pline" and e["closed"]:
            e = {**e, "closed": False, "pts": e["pts"] + [e["pts"][0]]}
        removed = edit.piece(e, lo, hi)
        assert _length(kept) + _length([removed]) == pytest.approx(geom.length(e), rel=1e-9)
        if e["type"] != "line":
            p1, p2 = geom.points(e)[1], geom.points(e)[-2]
            parts = edit.break_at(e, p1.tolist(), p2.tolist())
            lo, hi = sorted((edit.param(e, p1), edit.param(e, p2)))
            mid = edit.piece(e, lo, hi)
            assert _length(parts) + (_length([mid]) if mid else 0) == pytest.approx(
                geom.length(e), rel=1e-9)
        checked += 1
    assert checked > 50


def test_join_of_random_chains_keeps_the_length():
    rng = random.Random(65)
    for _ in range(50):
        pts = [np.array([rng.uniform(-50, 50), rng.uniform(-50, 50)]) for _ in range(rng.randint(2, 9))]
        lines = [L(a, b) if rng.random() < 0.5 else L(b, a) for a, b in zip(pts, pts[1:])]
        rng.shuffle(lines)
        out = edit.join(lines)
        assert _length(out) == pytest.approx(_length(lines), rel=1e-12)
        assert len(out) == 1


def test_stretch_one_record_per_input_in_order():
    rng = random.Random(66)
    ents = []
    for i in range(60):
        k = rng.choice(["line", "circle", "pline", "text"])
        p = [rng.uniform(0, 20), rng.uniform(0, 20)]
        q = [rng.uniform(0, 20), rng.uniform(0, 20)]
        ents.append({"line": L(p, q, id=i), "circle": C(p, rng.uniform(0.5, 4), id=i),
                     "pline": PL([p, q, [1, 1]], id=i), "text": {**TEXT, "p": p, "id": i}}[k])
    got = call(edit.stretch, ents, [5, 5], [15, 15], [2, -1])
    assert [g["id"] for g in got] == list(range(60))
    assert [g["type"] for g in got] == [e["type"] for e in ents]
