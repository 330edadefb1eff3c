"""Degrees of freedom checked against an independent geometric constraint
solver, SolveSpace's libslvs (Debian libslvs1), called through ctypes."""

import copy
import ctypes as C
import ctypes.util

import pytest

from qorvane import sketch as S
from qorvane import sketch_settle as ss


def _load():
    for name in ("libslvs.so.1", ctypes.util.find_library("slvs")):
        if name:
            try:
                return C.CDLL(name)
            except OSError:
                pass
    return None


LIB = _load()
pytestmark = pytest.mark.skipif(LIB is None, reason="libslvs1 is not installed")

_H = C.c_uint32


class _Param(C.Structure):
    _fields_ = [("h", _H), ("group", _H), ("val", C.c_double)]


class _Entity(C.Structure):
    _fields_ = [("h", _H), ("group", _H), ("type", C.c_int), ("wrkpl", _H), ("point", _H * 4),
                ("normal", _H), ("distance", _H), ("param", _H * 4)]


class _Constraint(C.Structure):
    _fields_ = [("h", _H), ("group", _H), ("type", C.c_int), ("wrkpl", _H), ("valA", C.c_double),
                ("ptA", _H), ("ptB", _H), ("entityA", _H), ("entityB", _H), ("entityC", _H),
                ("entityD", _H), ("other", C.c_int), ("other2", C.c_int)]


class _System(C.Structure):
    _fields_ = [("param", C.POINTER(_Param)), ("params", C.c_int),
                ("entity", C.POINTER(_Entity)), ("entities", C.c_int),
                ("constraint", C.POINTER(_Constraint)), ("constraints", C.c_int),
                ("dragged", _H * 4), ("calculateFaileds", C.c_int),
                ("failed", C.POINTER(_H)), ("faileds", C.c_int),
                ("dof", C.c_int), ("result", C.c_int)]


POINT_3D, POINT_2D, NORMAL_3D, DISTANCE = 50000, 50001, 60000, 70000
WORKPLANE, LINE, CIRCLE, ARC = 80000, 80001, 80003, 80004
COINCIDENT, PT_PT_DISTANCE, PT_LINE_DISTANCE, PT_ON_LINE = 100000, 100001, 100003, 100006
EQUAL_LENGTH, SYMMETRIC_LINE, AT_MIDPOINT = 100008, 100017, 100018
HORIZONTAL, VERTICAL, DIAMETER, PT_ON_CIRCLE = 100019, 100020, 100021, 100022
ANGLE, PARALLEL, PERPENDICULAR, ARC_LINE_TANGENT, EQUAL_RADIUS = (
    100024, 100025, 100026, 100027, 100029)
INCONSISTENT = 1


def slvs_solve(sk):
    """(result code, dof) of the sketch in libslvs: group 1 holds the
    workplane, the origin and fixed points, group 2 everything else."""
    params, ents, cons = [], [], []

    def param(group, val):
        params.append(_Param(len(params) + 1, group, float(val)))
        return len(params)

    def entity(group, type_, wrkpl=0, point=(), normal=0, distance=0, param=()):
        e = _Entity(len(ents) + 1, group, type_, wrkpl)
        for i, v in enumerate(point):
            e.point[i] = v
        for i, v in enumerate(param):
            e.param[i] = v
        e.normal, e.distance = normal, distance
        ents.append(e)
        return e.h

    def constraint(type_, val=0.0, ptA=0, ptB=0, entityA=0, entityB=0, entityC=0):
        cons.append(_Constraint(len(cons) + 1, 2, type_, wp, val, ptA, ptB,
                                entityA, entityB, entityC, 0, 0, 0))

    o3 = entity(1, POINT_3D, param=[param(1, 0), param(1, 0), param(1, 0)])
    nq = entity(1, NORMAL_3D, param=[param(1, 1), param(1, 0), param(1, 0), param(1, 0)])
    wp = entity(1, WORKPLANE, point=[o3], normal=nq)
    m = ss.Model(sk)
    h = {"O": entity(1, POINT_2D, wp, param=[param(1, 0), param(1, 0)])}
    for e in sk["entities"]:
        if e["type"] == "point":
            g = 1 if e["id"] in m.fixed else 2
            h[e["id"]] = entity(g, POINT_2D, wp, param=[param(g, e["x"]), param(g, e["y"])])
    for e in sk["entities"]:
        t = e["type"]
        if t == "line":
            h[e["id"]] = entity(2, LINE, wp, point=[h[e["p1"]], h[e["p2"]]])
        elif t == "circle":
            r = entity(2, DISTANCE, wp, param=[param(2, e["r"])])
            h[e["id"]] = entity(2, CIRCLE, wp, point=[h[e["c"]]], normal=nq, distance=r)
        elif t == "arc":
            h[e["id"]] = entity(2, ARC, wp, point=[h[e["c"]], h[e["p1"]], h[e["p2"]]], normal=nq)
    for r in sk.get("relations", []):
        t, it = r["type"], r["items"]
        kinds = [m.kind(i) for i in it]
        hs = [h[i] for i in it]
        if t in ("horizontal", "vertical"):
            code = HORIZONTAL if t == "horizontal" else VERTICAL
            if kinds == ["line"]:
                constraint(code, entityA=hs[0])
            else:
                constraint(code, ptA=hs[0], ptB=hs[1])
        elif t == "coincident":
            if kinds[1] == "point":
                constraint(COINCIDENT, ptA=hs[0], ptB=hs[1])
            elif kinds[1] == "line":
                constraint(PT_ON_LINE, ptA=hs[0], entityA=hs[1])
            else:
                constraint(PT_ON_CIRCLE, ptA=hs[0], entityA=hs[1])
        elif t in ("parallel", "perpendicular"):
            constraint(PARALLEL if t == "parallel" else PERPENDICULAR,
                       entityA=hs[0], entityB=hs[1])
        elif t == "equal":
            constraint(EQUAL_LENGTH if kinds[0] == "line" else EQUAL_RADIUS,
                       entityA=hs[0], entityB=hs[1])
        elif t == "midpoint":
            constraint(AT_MIDPOINT, ptA=hs[0], entityA=hs[1])
        elif t == "symmetric":
            constraint(SYMMETRIC_LINE, ptA=hs[0], ptB=hs[1], entityA=hs[2])
        elif t == "tangent":
            line, arc = (it[0], it[1]) if kinds[0] == "line" else (it[1], it[0])
            at_start = m.shared_point(arc, line) == S.entity(sk, arc)["p1"]
            cons.append(_Constraint(len(cons) + 1, 2, ARC_LINE_TANGENT, wp, 0.0, 0, 0,
                                    h[arc], h[line], 0, 0, 0 if at_start else 1, 0))
        elif t != "fix":
            raise NotImplementedError(t)
    for d in sk.get("dims", []):
        t, it, v = d["type"], d["items"], d["value"]
        kinds = [m.kind(i) for i in it]
        if t == "distance" and kinds == ["line"]:
            ln = S.entity(sk, it[0])
            constraint(PT_PT_DISTANCE, v, ptA=h[ln["p1"]], ptB=h[ln["p2"]])
        elif t == "distance" and kinds == ["point", "point"]:
            constraint(PT_PT_DISTANCE, v, ptA=h[it[0]], ptB=h[it[1]])
        elif t == "distance" and kinds == ["point", "line"]:
            constraint(PT_LINE_DISTANCE, v, ptA=h[it[0]], entityA=h[it[1]])
        elif t in ("radius", "diameter"):
            constraint(DIAMETER, v * (2 if t == "radius" else 1), entityA=h[it[0]])
        elif t == "angle":
            constraint(ANGLE, v, entityA=h[it[0]], entityB=h[it[1]])
        else:
            raise NotImplementedError(t)
    pa = (_Param * len(params))(*params)
    ea = (_Entity * len(ents))(*ents)
    ca = (_Constraint * max(len(cons), 1))(*cons)
    failed = (_H * max(len(cons), 1))()
    sys_ = _System(pa, len(params), ea, len(ents), ca, len(cons), (_H * 4)(), 1,
                   failed, len(cons), 0, 0)
    LIB.Slvs_Solve(C.byref(sys_), 2)
    return sys_.result, sys_.dof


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
