"""SolveSpace's solver library libslvs (Debian libslvs1) through ctypes, for
the sketch benchmark and the degree-of-freedom tests: a sketch record becomes a libslvs system in one
workplane (group 1: the workplane, the origin and fixed points; group 2:
everything else), solved as the library's own drag does (the dragged point's
parameters start on the target and are listed as dragged)."""

import ctypes as C
import ctypes.util

from qorvane import sketch_settle as ss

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
#: ``result`` of a system whose constraints contradict each other.
INCONSISTENT = 1


def load():
    for name in ("libslvs.so.1", ctypes.util.find_library("slvs")):
        if name:
            try:
                return C.CDLL(name)
            except OSError:
                pass
    return None


class Slvs:
    """One sketch record as a libslvs system; ``solve(drag)`` solves a fresh
    copy of its parameters and returns (seconds of Slvs_Solve, result, dof)."""

    def __init__(self, lib, sk):
        self.lib = lib
        params, ents, cons = [], [], []
        self.params, self.ents, self.cons = params, ents, cons

        def param(group, val):
            params.append((len(params) + 1, group, float(val)))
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

        def constraint(type_, val=0.0, ptA=0, ptB=0, entityA=0, entityB=0, other=0):
            cons.append(_Constraint(len(cons) + 1, 2, type_, wp, val, ptA, ptB,
                                    entityA, entityB, 0, 0, other, 0))

        o3 = entity(1, POINT_3D, param=[param(1, 0), param(1, 0), param(1, 0)])
        nq = entity(1, NORMAL_3D, param=[param(1, 1), param(1, 0), param(1, 0), param(1, 0)])
        wp = entity(1, WORKPLANE, point=[o3], normal=nq)
        m = ss.Model(sk)
        h = {"O": entity(1, POINT_2D, wp, param=[param(1, 0), param(1, 0)])}
        self.point_params = {}
        for e in sk["entities"]:
            if e["type"] == "point":
                g = 1 if e["id"] in m.fixed else 2
                pp = [param(g, e["x"]), param(g, e["y"])]
                self.point_params[e["id"]] = pp
                h[e["id"]] = entity(g, POINT_2D, wp, param=pp)
        for e in sk["entities"]:
            t = e["type"]
            if t == "line":
                h[e["id"]] = entity(2, LINE, wp, point=[h[e["p1"]], h[e["p2"]]])
            elif t == "circle":
                r = entity(2, DISTANCE, wp, param=[param(2, e["r"])])
                h[e["id"]] = entity(2, CIRCLE, wp, point=[h[e["c"]]], normal=nq, distance=r)
            elif t == "arc":
                h[e["id"]] = entity(2, ARC, wp, point=[h[e["c"]], h[e["p1"]], h[e["p2"]]],
                                    normal=nq)
        ent = {e["id"]: e for e in sk["entities"]}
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
                at_start = m.shared_point(arc, line) == ent[arc]["p1"]
                constraint(ARC_LINE_TANGENT, entityA=h[arc], entityB=h[line],
                           other=0 if at_start else 1)
            elif t != "fix":
                raise NotImplementedError(t)
        for d in sk.get("dims", []):
            if d.get("driven"):
                continue
            t, it, v = d["type"], d["items"], d["value"]
            kinds = [m.kind(i) for i in it]
            if t == "distance" and kinds == ["line"]:
                ln = ent[it[0]]
                constraint(PT_PT_DISTANCE, v, ptA=h[ln["p1"]], ptB=h[ln["p2"]])
            elif t == "distance" and kinds == ["point", "point"]:
                constraint(PT_PT_DISTANCE, v, ptA=h[it[0]], ptB=h[it[1]])
            elif t == "distance" and kinds == ["point", "line"]:
                constraint(PT_LINE_DISTANCE, v, ptA=h[it[0]], entityA=h[it[1]])
            elif t in ("radius", "diameter"):
                constraint(DIAMETER, v * (2 if t == "radius" else 1), entityA=h[it[0]])
            elif t == "angle":
                # libslvs measures the angle between the lines as drawn, 0 to 180
                constraint(ANGLE, v, entityA=h[it[0]], entityB=h[it[1]])
            else:
                raise NotImplementedError(t)

    def solve(self, drag=None, faileds=True):
        """Solve from the drawing; drag = (point id, (x, y)) starts that point on
        the target and marks it dragged. faileds: whether libslvs works out which
        constraints failed (calculateFaileds, as its own example sets it); off,
        its faster way to the same points."""
        import time
        vals = [p[2] for p in self.params]
        dragged = (_H * 4)()
        if drag is not None:
            pid, (tx, ty) = drag
            a, b = self.point_params[pid]
            vals[a - 1], vals[b - 1] = float(tx), float(ty)
            dragged[0], dragged[1] = a, b
        pa = (_Param * len(self.params))(*[_Param(h, g, v) for (h, g, _), v
                                           in zip(self.params, vals)])
        ea = (_Entity * len(self.ents))(*self.ents)
        ca = (_Constraint * max(len(self.cons), 1))(*self.cons)
        failed = (_H * max(len(self.cons), 1))()
        sys_ = _System(pa, len(self.params), ea, len(self.ents), ca, len(self.cons), dragged, int(faileds),
                       failed, len(self.cons), 0, 0)
        t = time.perf_counter()
        self.lib.Slvs_Solve(C.byref(sys_), 2)
        t = time.perf_counter() - t
        self.last = {h: pa[h - 1].val for h, _, _ in self.params}
        return t, sys_.result, sys_.dof
