"""Degrees of freedom checked against an independent geometric constraint
solver, SolveSpace's libslvs (Debian libslvs1), called through ctypes."""

import copy

import pytest

from bench import _slvs
from qorvane import sketch as S
from qorvane import sketch_settle as ss

LIB = _slvs.load()
pytestmark = pytest.mark.skipif(LIB is None, reason="libslvs1 is not installed")
INCONSISTENT = _slvs.INCONSISTENT


def slvs_solve(sk):
    """(result code, dof) of the sketch in libslvs: group 1 holds the
    workplane, the origin and fixed points, group 2 everything else."""
    _seconds, result, dof = _slvs.Slvs(LIB, sk).solve()
    return result, dof


# --------------------------------------------------------------------------
# the table of sketches


def _rectangle():
    sk = S.new()
    S.rectangle(sk, 0.01, 0.02, 0.1, 0.05)
    return sk


def _rectangle_dimensioned():
    sk = _rectangle()
    S.dimension(sk, "distance", ["L1"], 0.12)
    S.dimension(sk, "distance", ["L2"], 0.04)
    S.relate(sk, "coincident", "P1", "O")
    return sk


def _triangle():
    sk = S.new()
    S.polyline(sk, [(0, 0), (3, 0.2), (0.7, 2)])
    for ln, v in zip(("L1", "L2", "L3"), (3.0, 3.2, 2.3)):
        S.dimension(sk, "distance", [ln], v)
    return sk


def _arc():
    sk = S.new()
    c, a, b = S.add_point(sk, 0.1, 0.1), S.add_point(sk, 1.1, 0.1), S.add_point(sk, 0.1, 1.1)
    S.add_arc(sk, c, a, b)
    return sk


def _arc_with_radius():
    sk = _arc()
    S.dimension(sk, "radius", ["A1"], 0.8)
    S.relate(sk, "coincident", "P1", "O")
    return sk


def _circle():
    sk = S.new()
    S.circle(sk, 0.3, 0.2, 0.5)
    return sk


def _circle_on_line():
    sk = _circle()
    S.polyline(sk, [(0, 0), (2, 0.1)], closed=False)
    S.relate(sk, "coincident", "P1", "L1")
    return sk


def _midpoint():
    sk = S.new()
    S.polyline(sk, [(0, 0), (2, 0.3)], closed=False)
    m = S.add_point(sk, 0.9, 0.4)
    S.relate(sk, "midpoint", m, "L1")
    return sk


def _symmetric():
    sk = S.new()
    S.polyline(sk, [(0, -1), (0.1, 1)], closed=False)
    a, b = S.add_point(sk, -1, 0.2), S.add_point(sk, 1.2, 0.1)
    S.relate(sk, "symmetric", a, b, "L1")
    return sk


def _three_point_rectangle():
    sk = S.new()
    S.polyline(sk, [(0, 0), (2, 0.5), (1.8, 1.6), (-0.2, 1.1)])
    S.relate(sk, "perpendicular", "L1", "L2")
    S.relate(sk, "parallel", "L1", "L3")
    S.relate(sk, "parallel", "L2", "L4")
    return sk


def _three_point_rectangle_sized():
    sk = _three_point_rectangle()
    S.relate(sk, "fix", "P1")
    S.relate(sk, "horizontal", "L1")
    S.dimension(sk, "distance", ["L1"], 2.0)
    S.dimension(sk, "distance", ["L2"], 1.1)
    return sk


def _slot():
    sk = S.new()
    S.slot(sk, 0, 0, 2, 0.1, 0.5)
    return sk


def _equal_lines():
    sk = S.new()
    S.polyline(sk, [(0, 0), (1, 0), (1, 1.2)], closed=False)
    S.relate(sk, "equal", "L1", "L2")
    S.dimension(sk, "distance", ["P3", "L1"], 1.0)
    return sk


CONSISTENT = [_rectangle, _rectangle_dimensioned, _triangle, _arc, _arc_with_radius, _circle,
              _circle_on_line, _midpoint, _symmetric, _three_point_rectangle,
              _three_point_rectangle_sized, _slot, _equal_lines]


@pytest.mark.parametrize("make", CONSISTENT, ids=lambda f: f.__name__.strip("_"))
def test_dof_agrees_with_libslvs(make):
    sk = make()
    result, dof = slvs_solve(copy.deepcopy(sk))
    assert result == 0
    st = ss.solve(sk)
    assert st["converged"]
    assert st["dof"] == dof
    assert st["status"] == ("fully defined" if dof == 0 else "under defined")


def _overdimensioned_rectangle(value):
    sk = _rectangle_dimensioned()
    S.dimension(sk, "distance", ["L3"], value)
    return sk


def _overfixed_triangle(value):
    sk = _triangle()
    ss.solve(sk)
    S.relate(sk, "fix", "P1")
    S.relate(sk, "fix", "P2")
    S.dimension(sk, "distance", ["P1", "P2"], value)
    return sk


def _square_angle(value):
    sk = _rectangle_dimensioned()
    S.dimension(sk, "angle", ["L1", "L2"], value)
    return sk


@pytest.mark.parametrize("make, value, word", [
    (_overdimensioned_rectangle, 0.12, "over defined"),
    (_overdimensioned_rectangle, 0.15, "not solved"),
    (_overfixed_triangle, 3.0, "over defined"),
    (_overfixed_triangle, 5.0, "not solved"),
    (_square_angle, 90.0, "over defined"),
    (_square_angle, 60.0, "not solved"),
])
def test_inconsistent_in_libslvs_is_over_defined_or_not_solved(make, value, word):
    sk = make(value)
    result, _ = slvs_solve(copy.deepcopy(sk))
    assert result == INCONSISTENT
    before = copy.deepcopy(sk)
    st = ss.solve(sk)
    assert st["status"] == word
    if word == "not solved":
        assert sk == before
    else:
        assert st["converged"] and st["redundant"]
