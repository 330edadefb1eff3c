import copy
import json
import math

import numpy as np
import pytest

from qorvane import sketch as S
from qorvane import sketch_settle as ss
from qorvane.sketch_settle import Model, SketchError


def _sk(points=(), **lists):
    """A sketch record from (id, x, y) points and further entity records."""
    ents = [{"type": "point", "id": i, "x": x, "y": y} for i, x, y in points]
    ents += lists.pop("entities", [])
    sk = {"entities": ents}
    sk.update(lists)
    return sk


def _line(i, a, b):
    return {"type": "line", "id": i, "p1": a, "p2": b}


def _arc(i, c, a, b):
    return {"type": "arc", "id": i, "c": c, "p1": a, "p2": b}


def _circle(i, c, r):
    return {"type": "circle", "id": i, "c": c, "r": r}


def _rel(t, *items, **extra):
    return dict({"type": t, "items": list(items)}, **extra)


def _dim(t, items, value, **extra):
    return dict({"id": "D", "type": t, "items": list(items), "value": value}, **extra)


def _eval(sk, rec, relation=True):
    m = Model(sk)
    f = (ss.relation_equations if relation else ss.dimension_equations)(m, rec)
    return [float(v) for v in f(m.x0)]


def test_the_listed_relations_and_dimensions_are_the_ones_that_work():
    # each kind the module lists is measured by the residual tables below, and no other
    assert sorted(ss.RELATIONS) == sorted({rel["type"] for rel, _ in RELATION_CASES})
    assert sorted(ss.DIMENSIONS) == sorted({d["type"] for d, _, _ in DIMENSION_CASES})
    assert issubclass(SketchError, ValueError)


# --------------------------------------------------------------------------
# model


def test_model_layout_and_size():
    m = Model({})
    assert list(m.points) == ["O"] and m.x0.size == 0 and m.size == 1.0
    sk = _sk([("P1", 3, 4)])
    m = Model(sk)
    assert list(m.x0) == [3.0, 4.0] and m.index == {("P1", 0): 0, ("P1", 1): 1}
    assert m.size == 4.0
    sk["entities"].append(_circle("C1", "P1", 5))
    m = Model(sk)
    assert m.size == 10.0 and list(m.x0) == [3.0, 4.0, 5.0] and m.index[("C1", 2)] == 2


def test_model_fix_and_coincidence():
    sk = _sk([("P1", 0, 1), ("P2", 2, 1), ("P3", 5, 5), ("P4", 6, 5)],
             entities=[_line("L1", "P1", "P2"), _circle("C1", "P3", 1.5), _line("L2", "P4", "P3")],
             relations=[_rel("fix", "L1"), _rel("fix", "C1"), _rel("fix", "O"),
                        _rel("coincident", "P4", "P2"), _rel("coincident", "P3", "L1")])
    m = Model(sk)
    assert m.index == {("P4", 0): 0, ("P4", 1): 1}
    assert m.pt(np.array([9.0, 9.0]), "P2") == (2.0, 1.0)
    assert m.radius(m.x0, "C1") == 1.5
    assert m.rep["P2"] == "P4" and m.rep["P3"] == "P3"
    assert m.shared_point("L2", "L1") == "P4"       # through the coincident relation
    assert m.shared_point("L1", "C1") is None
    m.apply(np.array([7.0, 8.0]))
    assert sk["entities"][1] == {"type": "point", "id": "P2", "x": 2, "y": 1}
    assert sk["entities"][3]["x"] == 7.0 and sk["entities"][5]["r"] == 1.5


def test_model_errors_and_lookups():
    with pytest.raises(SketchError, match="^'L7' is not in the sketch$"):
        Model(_sk(relations=[_rel("fix", "L7")]))
    sk = _sk([("P1", 0, 0), ("P2", 3, 4), ("P3", 0, 9)],
             entities=[_arc("A1", "P1", "P2", "P3"), _line("L1", "P1", "P2"),
                       _line("L2", "P2", "P3"), {"type": "text", "id": "T1"}])
    m = Model(sk)
    assert m.radius(m.x0, "A1") == 5.0
    assert m.kind("O") == "point" and m.points_of("O") == ["O"] and m.points_of("T1") == []
    assert m.shared_point("L1", "L2") == "P2"
    with pytest.raises(SketchError, match="^'X' is not in the sketch$"):
        m.kind("X")


# --------------------------------------------------------------------------
# relation equations


def test_geometry_helpers():
    assert ss._unit_len(np.zeros(2)) == 1e-300 and ss._unit_len((3, 4)) == 5.0
    assert ss._unit_len((float("nan"), 0)) == 1e-300
    assert ss._cross((1, 0), (0, 1)) == 1.0 and ss._cross((0, 1), (1, 0)) == -1.0
    assert ss._dist_point_line((0, 2), (0, 0), (1, 0)) == 2.0
    assert ss._dist_point_line((0, -2), (0, 0), (1, 0)) == 2.0
    assert [ss._is_round(k) for k in ("arc", "circle", "line", "point", "spline")] == \
        [True, True, False, False, False]


R3 = math.sqrt(3.0)
GEOM = _sk([("P1", 0, 0), ("P2", 3, 2), ("P3", 1, 0), ("P4", R3, 1), ("P5", 2, 0), ("P6", 3, 0),
            ("P7", 2, 0.5), ("P8", 3, 0.5), ("P9", 0.5, 0.7), ("Q1", 0, 1), ("Q2", 1, 1)],
           entities=[_line("L1", "P1", "P3"), _line("L2", "P1", "P4"), _line("L3", "P5", "P6"),
                     _line("L4", "P7", "P8"), _line("L0", "P1", "P1"),
                     _circle("C1", "P1", 1.0), _arc("A1", "P1", "P3", "Q1"),
                     {"type": "spline", "id": "S1", "pts": ["P1", "P2"]}])


RELATION_CASES = [
    (_rel("horizontal", "P1", "P2"), [2.0]),
    (_rel("vertical", "P1", "P2"), [3.0]),
    (_rel("horizontal", "P2", "P1"), [-2.0]),
    (_rel("vertical", "P2", "P1"), [-3.0]),
    (_rel("horizontal", "L2"), [1.0]),
    (_rel("parallel", "L1", "L2"), [1.0]),
    (_rel("perpendicular", "L1", "L2"), [R3]),
    (_rel("collinear", "L1", "L3"), [0.0, 0.0]),
    (_rel("collinear", "L1", "L4"), [0.5, 0.5]),
    (_rel("coincident", "P9", "P1"), [0.5, 0.7]),
    (_rel("coincident", "L1", "P9"), [0.7]),
    (_rel("coincident", "P9", "L1"), [0.7]),
    (_rel("coincident", "P2", "C1"), [math.hypot(3, 2) - 1]),
    (_rel("coincident", "A1", "P2"), [math.hypot(3, 2) - 1]),
    (_rel("coincident", "P9", "L0"), [0.0]),
    (_rel("parallel", "L0", "L1"), [0.0]),
    (_rel("equal", "L1", "L2"), [-1.0]),
    (_rel("equal", "A1", "C1"), [0.0]),
    (_rel("tangent", "L4", "C1"), [0.5 - 1.0]),
    (_rel("tangent", "A1", "L4"), [0.5 - 1.0]),
    (_rel("tangent", "L1", "A1"), [1.0]),  # joined at P3, the radius to it runs along L1
    (_rel("concentric", "A1", "C1"), [0.0, 0.0]),
    (_rel("midpoint", "L1", "P9"), [0.0, 0.7]),
    (_rel("symmetric", "Q1", "Q2", "L1"), [1.0, 1.0]),
    (_rel("fix"), []),
    (_rel("fix", "L1", "S1"), []),
]


@pytest.mark.parametrize("rel, expected", RELATION_CASES)
def test_relation_residuals(rel, expected):
    assert _eval(GEOM, rel) == pytest.approx(expected, abs=1e-12)


@pytest.mark.parametrize("rel, message", [
    (_rel("coincident", "L1", "A1"), "'coincident' cannot relate line and arc"),
    (_rel("coincident", "P1", "S1"), "'coincident' cannot relate point and spline"),
    (_rel("coincident", "P1"), "'coincident' cannot relate point"),
    (_rel("horizontal"), "'horizontal' cannot relate nothing"),
    (_rel("horizontal", "P1"), "'horizontal' cannot relate point"),
    (_rel("vertical", "L1", "P1"), "'vertical' cannot relate line and point"),
    (_rel("parallel", "L1", "A1"), "'parallel' cannot relate line and arc"),
    (_rel("equal", "L1", "A1"), "'equal' cannot relate line and arc"),
    (_rel("tangent", "P1", "L1"), "'tangent' cannot relate line and point"),
    (_rel("tangent", "L1", "L2"), "'tangent' cannot relate line and line"),
    (_rel("concentric", "C1", "P1"), "'concentric' cannot relate circle and point"),
    (_rel("midpoint", "P1", "P2"), "'midpoint' cannot relate point and point"),
    (_rel("symmetric", "L1", "P1", "P2"), "'symmetric' cannot relate line and point and point"),
    (_rel("glued", "L1"), "unknown relation 'glued'"),
    (_rel("glued", "X1"), "'X1' is not in the sketch"),
    (_rel("fix", "X1"), "'X1' is not in the sketch"),
])
def test_relation_refusals(rel, message):
    before = copy.deepcopy(rel)
    with pytest.raises(SketchError) as err:
        ss.relation_equations(Model(GEOM), rel)
    assert str(err.value) == message
    assert rel == before


@pytest.mark.parametrize("kind, a, b", [("coincident", "L2", "P9"), ("coincident", "A1", "P2"),
                                         ("tangent", "A1", "L4"), ("midpoint", "L1", "P9")])
def test_swapped_items_build_the_same_residual(kind, a, b):
    m = Model(GEOM)
    f = ss.relation_equations(m, _rel(kind, a, b))
    g = ss.relation_equations(m, _rel(kind, b, a))
    x = m.x0 + 0.01 * np.arange(m.x0.size)
    assert f(x) == g(x)


def test_tangent_of_circles_records_its_mode():
    sk = _sk([("P1", 0, 0), ("P2", 1, 0.5)],
             entities=[_circle("C1", "P1", 3.0), _circle("C2", "P2", 1.0)])
    rel = _rel("tangent", "C1", "C2")
    assert _eval(sk, rel) == pytest.approx([math.hypot(1, 0.5) - 2.0])
    assert rel["mode"] == "internal"
    rel = _rel("tangent", "C1", "C2", mode="external")
    assert _eval(sk, rel) == pytest.approx([math.hypot(1, 0.5) - 4.0])
    assert rel["mode"] == "external"
    sk["entities"][1]["x"] = 3.0  # centre distance equal to the larger radius: external
    rel = _rel("tangent", "C2", "C1")
    _eval(sk, rel)
    assert rel["mode"] == "external"


def test_tangent_of_joined_arcs_writes_no_mode():
    sk = _sk([("P1", 0, 0), ("P2", 1, 0), ("P3", 2, 0), ("P4", 3, 0), ("P5", 0, 1)],
             entities=[_arc("A1", "P1", "P2", "P5"), _arc("A2", "P3", "P4", "P2")])
    rel = _rel("tangent", "A1", "A2")
    assert _eval(sk, rel) == [0.0] and "mode" not in rel


# --------------------------------------------------------------------------
# measurement


MEAS = _sk([("P1", 0, 0), ("P2", 3, 4), ("P3", 1, 0), ("P4", -1, 1), ("P5", 0, 2), ("P6", 5, 2),
            ("P7", 2, 3)],
           entities=[_line("L1", "P1", "P3"), _line("L2", "P1", "P4"), _line("L3", "P5", "P6"),
                     _line("L4", "P3", "P1"), _line("L5", "P6", "P5"), _line("L6", "P5", "P2"),
                     _circle("C1", "P2", 1.5), _arc("A1", "P7", "P6", "P1")])


@pytest.mark.parametrize("t, items, value", [
    ("distance", ["P1", "P1"], 0.0),
    ("distance", ["O", "P2"], 5.0),
    ("distance", ["P2", "L1"], 4.0),
    ("distance", ["L1", "P2"], 4.0),
    ("distance", ["L3"], 5.0),
    ("distance", ["L1", "L3"], 2.0),
    ("distance", ["L1", "L6"], 2.0),
    ("distance", ["L1", "L5"], 2.0),
    ("distance", ["P1", "A1"], math.hypot(2, 3)),
    ("distance", ["C1", "P1"], 5.0),
    ("distance", ["C1", "A1"], math.hypot(1, 1)),
    ("hdistance", ["P2", "P1"], 3.0),
    ("hdistance", ["P1", "P2"], 3.0),
    ("hdistance", ["A1", "P1"], 2.0),
    ("vdistance", ["L6"], 2.0),
    ("angle", ["L1", "L1"], 0.0),
    ("angle", ["L1", "L4"], 180.0),
    ("angle", ["L1", "L2"], 135.0),
    ("radius", ["A1"], math.hypot(3, 1)),
    ("diameter", ["C1"], 3.0),
])
def test_measure(t, items, value):
    d = {"type": t, "items": items}
    assert ss.check_dimension(MEAS, d) == pytest.approx(value, abs=1e-12)
    assert d == {"type": t, "items": items}


@pytest.mark.parametrize("t, items, message", [
    ("distance", ["P1", "P2", "P3"], "a distance cannot be measured between point and point and point"),
    ("distance", ["L1", "A1"], "a distance cannot be measured between line and arc"),
    ("distance", [], "a distance cannot be measured between "),
    ("hdistance", ["L1", "P1"], "a horizontal or vertical distance needs two points or a line"),
    ("vdistance", ["P1"], "a horizontal or vertical distance needs two points or a line"),
    ("angle", ["L1", "P1"], "an angle needs two lines"),
    ("radius", ["L1"], "a radius needs an arc or a circle"),
    ("diameter", ["C1", "A1"], "a diameter needs an arc or a circle"),
    ("span", ["P1"], "unknown dimension 'span'"),
    ("span", ["Z1"], "'Z1' is not in the sketch"),
])
def test_measure_refusals(t, items, message):
    with pytest.raises(SketchError) as err:
        ss.check_dimension(MEAS, {"type": t, "items": items})
    assert str(err.value) == message


def test_measure_at_an_explicit_vector():
    m = Model(MEAS)
    x = m.x0.copy()
    x[m.index[("P2", 0)]] = 6.0
    assert ss.measure(m, {"type": "distance", "items": ["O", "P2"]}, x) == pytest.approx(
        math.hypot(6, 4))
    assert ss.measure(m, {"type": "distance", "items": ["O", "P2"]}) == 5.0


# --------------------------------------------------------------------------
# dimension equations


@pytest.mark.parametrize("d, message", [
    (_dim("radius", ["C1"], 0.0), "a dimension must be greater than zero"),
    (_dim("hdistance", ["P1", "P2"], -1.0), "a dimension must be greater than zero"),
    (_dim("distance", ["P1", "P2"], float("nan")), "a dimension must be greater than zero"),
    (_dim("span", ["P1"], 0.0), "a dimension must be greater than zero"),
    (_dim("span", ["P1"], 1.0), "unknown dimension 'span'"),
    (_dim("radius", ["Z9"], 0.0), "'Z9' is not in the sketch"),
    (_dim("angle", ["L1"], 30.0), "an angle needs two lines"),
    (_dim("diameter", ["L1"], 3.0), "a diameter needs an arc or a circle"),
    (_dim("distance", ["L1", "A1"], 3.0), "a distance cannot be measured between line and arc"),
    (_dim("hdistance", ["L1", "L2"], 3.0),
     "a horizontal or vertical distance needs two points or a line"),
])
def test_dimension_refusals(d, message):
    before = copy.deepcopy(d)
    with pytest.raises(SketchError) as err:
        ss.dimension_equations(Model(MEAS), d)
    assert str(err.value) == message
    assert d == before


DIMENSION_CASES = [
    (_dim("distance", ["O", "P2"], 4.0), [1.0], None),
    (_dim("hdistance", ["P2", "P1"], 5.0), [-3.0 + 5.0], -1.0),
    (_dim("hdistance", ["P2", "P1"], 5.0, sign=1.0), [-3.0 - 5.0], 1.0),
    (_dim("vdistance", ["L6"], 1.0), [2.0 - 1.0], 1.0),
    (_dim("hdistance", ["A1", "P1"], 1.0), [-2.0 + 1.0], -1.0),
    (_dim("angle", ["L1", "L2"], 90.0), [math.radians(45) * 0.5 * (1 + math.sqrt(2))], 1.0),
    (_dim("angle", ["L1", "L2"], 90.0, sign=-1.0),
     [((math.radians(135 + 90) + math.pi) % (2 * math.pi) - math.pi) * 0.5 * (1 + math.sqrt(2))],
     -1.0),
    (_dim("angle", ["L2", "L1"], 270.0, sign=1.0),
     [math.radians(-135 + 90) * 0.5 * (1 + math.sqrt(2))], 1.0),
    (_dim("radius", ["C1"], 1.0), [0.5], None),
    (_dim("diameter", ["C1"], 10.0), [-7.0], None),
    (_dim("diameter", ["A1"], 10.0), [2 * math.hypot(3, 1) - 10.0], None),
]


@pytest.mark.parametrize("d, residual, sign", DIMENSION_CASES)
def test_dimension_residuals_and_signs(d, residual, sign):
    assert _eval(MEAS, d, relation=False) == pytest.approx(residual, abs=1e-12)
    assert d.get("sign") == sign


def test_angle_residual_is_the_error_times_the_mean_length():
    sk = _sk([("P1", 0, 0), ("P2", 2, 0), ("P3", 2 * math.cos(math.radians(31)),
                                             2 * math.sin(math.radians(31)))],
             entities=[_line("L1", "P1", "P2"), _line("L2", "P1", "P3")])
    assert _eval(sk, _dim("angle", ["L1", "L2"], 30.0), False) == pytest.approx([0.0349], abs=1e-4)
    assert _eval(sk, _dim("angle", ["L1", "L2"], 0.0), False)[0] > 0
    assert _eval(sk, _dim("angle", ["L1", "L2"], 180.0), False)[0] < 0


def test_zero_distance_is_smooth_coincidence():
    sk = _sk([("P1", 1, 1), ("P2", 1.3, 0.9)], dims=[_dim("distance", ["P1", "P2"], 0.0)])
    assert _eval(sk, sk["dims"][0], False) == pytest.approx([0.3, -0.1])
    st = ss.solve(sk)
    assert st["converged"] and st["redundant"] == [] and st["dof"] == 2
    p1, p2 = sk["entities"]
    assert (p1["x"], p1["y"]) == pytest.approx((p2["x"], p2["y"]), abs=1e-12)


@pytest.mark.parametrize("items, extra", [
    (["P1", "L1"], []), (["L1"], []), (["L1", "L2"], []), (["P1", "C1"], []), (["C1", "C2"], []),
])
def test_zero_distance_of_every_pair_kind_settles(items, extra):
    sk = _sk([("P1", 0.1, 0.2), ("P2", 1, 0.1), ("P3", 2, 0.05), ("P4", 0.5, 0.3),
              ("P5", 1.5, 0.4), ("P6", 0.2, 0.1)],
             entities=[_line("L1", "P2", "P3"), _line("L2", "P4", "P5"),
                       _circle("C1", "P6", 0.5), _circle("C2", "P4", 0.7)],
             dims=[_dim("distance", items, 0.0)])
    st = ss.solve(sk)
    assert st["converged"] and st["redundant"] == []
    assert ss.check_dimension(sk, sk["dims"][0]) == pytest.approx(0.0, abs=1e-10)


# --------------------------------------------------------------------------
# blocks


def test_blocks_order_and_unknowns():
    sk = _sk([("P1", 0, 0), ("P2", 1, 0), ("P3", 0, 1), ("P4", 1, 1)],
             entities=[_arc("A1", "P1", "P2", "P3"), dict(_arc("A2", "P4", "P2", "P3"),
                                                          construction=True),
                       _line("L1", "P1", "P2"), _line("L2", "P2", "P4"), _circle("C1", "P3", 1)],
             relations=[_rel("fix", "P1"), _rel("horizontal", "O", "P1"),
                        _rel("perpendicular", "L1", "L2")],
             dims=[_dim("radius", ["C1"], 1.0), _dim("distance", ["L1"], 1.0, driven=True),
                   _dim("distance", ["L2"], 1.0)])
    m = Model(sk)
    blocks = ss._blocks(m)
    assert [(b[0], b[1]) for b in blocks] == [("arc", 0), ("arc", 1), ("relation", 0),
                                              ("relation", 1), ("relation", 2),
                                              ("dimension", 0), ("dimension", 2)]
    i = m.index
    assert list(blocks[3][3]) == []
    assert list(blocks[4][3]) == sorted({i["P2", 0], i["P2", 1], i["P4", 0], i["P4", 1]})
    assert list(blocks[5][3]) == [i["P3", 0], i["P3", 1], i["C1", 2]]
    assert list(ss._block_vars(m, ["Z9", "P4"])) == [i["P4", 0], i["P4", 1]]
    arc = ss._arc_equations_one(m, sk["entities"][4])
    assert arc(m.x0) == [0.0]
    assert ss._blocks(Model({"relations": None, "dims": None})) == []


# --------------------------------------------------------------------------
# residual, Jacobian and Gauss-Newton


def _free_point_blocks(f, cols):
    return [("relation", 0, f, np.array(cols, dtype=np.intp))]


def test_lm_edge_cases():
    x0 = np.array([1.0, 2.0])
    x = ss._lm([], x0, 1.0)
    assert x is not x0 and np.array_equal(x, x0)
    assert ss._lm(_free_point_blocks(lambda v: [5.0], []), np.zeros(0), 1.0).size == 0
    soft = (np.array([0, 1]), x0.copy(), 0.001)
    assert np.array_equal(ss._lm([], x0, 1.0, soft=soft), x0)
    assert np.array_equal(ss._lm(_free_point_blocks(lambda v: [v[0] - 9], [0]), x0, 1.0, iters=0), x0)


def test_jacobian_is_exact_for_linear_residuals_and_zero_elsewhere():
    blocks = _free_point_blocks(lambda v: [3.0 * v[1] - v[2], 2.0 * v[1]], [1, 2]) + \
        [("relation", 1, lambda v: [], np.array([0]))]
    J = ss._jacobian(blocks, np.array([1.0, 2.0, 3.0, 4.0]), 1e-3)
    assert J == pytest.approx(np.array([[0, 3, -1, 0], [0, 2, 0, 0]]), abs=1e-12)
    assert ss._jacobian([], np.zeros(3), 1e-7).shape == (0, 3)


def test_lm_takes_the_minimum_norm_step():
    # x0 + x1 = 2 from (0, 0): the smallest correction moves both by 1; x2 untouched.
    blocks = _free_point_blocks(lambda v: [v[0] + v[1] - 2.0], [0, 1])
    x = ss._lm(blocks, np.array([0.0, 0.0, 0.123456789]), 1.0)
    assert x[:2] == pytest.approx([1.0, 1.0], abs=1e-12) and x[2] == 0.123456789


# --------------------------------------------------------------------------
# status


def _status(sk, x=None):
    m = Model(sk)
    blocks = ss._blocks(m)
    return ss.status(m, blocks, m.x0 if x is None else x)


@pytest.mark.parametrize("sk, expected", [
    ({}, ("fully defined", 0, [], [])),
    (_sk([("P1", 1, 1)], relations=[_rel("fix", "P1"), _rel("horizontal", "O", "P1")]),
     ("fully defined", 0, [], [])),
    (_sk([("P1", 1, 1)]), ("under defined", 2, ["P1"], [])),
    (_sk([("P1", 1, 1), ("P2", 2, 1)], entities=[_line("L1", "P1", "P2"), _circle("C1", "P1", 1),
                                                  {"type": "text", "id": "T1"}]),
     ("under defined", 5, ["P1", "P2", "L1", "C1"], [])),
    (_sk([("P1", 0, 0), ("P2", 2, 0), ("P3", 1, 1), ("P4", 3, 3)],
         entities=[_line("L1", "P1", "P2"), _circle("C1", "P3", 1), _circle("C2", "P4", 1),
                   _arc("A1", "P3", "P1", "P2"),
                   {"type": "spline", "id": "S1", "pts": ["P3", "P2"]}, {"type": "text", "id": "T1"}],
         relations=[_rel("fix", "P1", "P3", "C2")]),
     ("under defined", 2, ["P2", "L1", "C1", "A1", "S1"], [])),
    (_sk([("P1", 0, 0), ("P2", 2, 0)], entities=[_line("L1", "P1", "P2")],
         relations=[_rel("horizontal", "L1"), _rel("horizontal", "L1")]),
     ("over defined", 3, ["P1", "P2", "L1"], [("relation", 1)])),
    (_sk([("P1", 0, 0), ("P2", 2, 0), ("P3", 0, 1), ("P4", 2, 1)],
         entities=[_line("L1", "P1", "P2"), _line("L2", "P3", "P4")],
         relations=[_rel("fix", "P1", "P3"), _rel("equal", "L1", "L2")],
         dims=[_dim("distance", ["L1"], 2.0), _dim("distance", ["L2"], 2.0)]),
     ("over defined", 2, ["P2", "P4", "L1", "L2"], [("dimension", 1)])),
    (_sk([("P1", 0, 0), ("P2", 2, 0), ("P3", 5, 5)],
         relations=[_rel("fix", "P1", "P2"), _rel("horizontal", "P1", "P2"), _rel("fix", "P3")],
         dims=[_dim("distance", ["P1", "P3"], 1.0, driven=True)]),
     ("fully defined", 0, [], [])),
    (_sk([("P1", 0, 0), ("P2", 2, 0), ("P3", 5, 5)],
         relations=[_rel("fix", "P1", "P2"), _rel("horizontal", "P1", "P2")]),
     ("over defined", 2, ["P3"], [("relation", 1)])),
    (_sk([("P1", 0, 0), ("P2", 2, 0), ("P3", 0, 1)],
         entities=[_line("L1", "P1", "P2"), _circle("C1", "P3", 1), _arc("A1", "P3", "P1", "P2")],
         relations=[_rel("fix", "P1", "P3")],
         dims=[_dim("distance", ["P1", "P2"], 2.0, driven=True), _dim("distance", ["L1"], 2.0),
               _dim("distance", ["P1", "P2"], 2.0)]),
     ("over defined", 1, ["C1"], [("dimension", 2)])),  # the arc and L1 pin P2
])
def test_status_cases(sk, expected):
    st = _status(sk)
    assert list(st) == ["status", "dof", "free", "redundant"]
    assert (st["status"], st["dof"], st["free"], st["redundant"]) == expected


def _direct_redundant(J, table, n, thr):
    """The redundancy scan by a decomposition of the whole growing test system."""
    T = np.zeros((0, n))
    r = 0
    out = []
    o = 0
    for kind, index, k in table:
        B = J[o:o + k]
        o += k
        Tn = np.vstack([T, B])
        rk = int(np.count_nonzero(np.linalg.svd(Tn, compute_uv=False) > thr)) if Tn.size else 0
        if rk < r + k and kind != "arc":
            out.append((kind, index))
        if rk > r:
            T, r = Tn, rk
    return out


# --------------------------------------------------------------------------
# solve


def _sloppy_rectangle():
    sk = S.new()
    S.rectangle(sk, 0.004, -0.003, 0.093, 0.056)
    sk["entities"][1]["y"] = 0.002
    sk["entities"][2]["x"] = 0.101
    S.dimension(sk, "distance", ["L1"], 0.1)
    S.dimension(sk, "distance", ["L2"], 0.05)
    S.relate(sk, "coincident", "P1", "O")
    return sk


def test_sloppy_rectangle_settles_exactly():
    sk = _sloppy_rectangle()
    st = ss.solve(sk)
    assert st == {"status": "fully defined", "dof": 0, "free": [], "redundant": [],
                  "converged": True}
    got = [(e["x"], e["y"]) for e in sk["entities"][:4]]
    for p, q in zip(got, [(0, 0), (0.1, 0), (0.1, 0.05), (0, 0.05)]):
        assert p == pytest.approx(q, abs=1e-10)


def _table_sketches():
    out = [_sloppy_rectangle()]
    sk = S.new()
    S.rectangle(sk, 0, 0, 2, 1)
    S.relate(sk, "parallel", "L1", "L3")
    out.append(sk)
    sk = S.new()
    S.polyline(sk, [(0, 0), (3, 0), (0.5, 2)])
    for ln in ("L1", "L2", "L3"):
        S.dimension(sk, "distance", [ln])
    S.relate(sk, "fix", "P1")
    S.relate(sk, "horizontal", "L1")
    out.append(sk)
    return out


def _two_shapes():
    sk = _table_sketches()[1]
    S.circle(sk, 3, 3, 0.5)
    S.dimension(sk, "radius", ["C1"], 0.5)
    S.dimension(sk, "diameter", ["C1"], 1.0)
    S.relate(sk, "horizontal", "O", "P1")
    return sk


def _chain():
    """Twelve rectangles joined corner to corner (96 unknowns in one part),
    with a repeated width and a parallel that the sides already imply."""
    sk = S.new()
    prev = "O"
    for i in range(12):
        pids, lids = S.rectangle(sk, 0.12 * i, 0.001 * i, 0.1, 0.05)
        S.dimension(sk, "distance", [lids[0]], 0.1)
        S.relate(sk, "coincident", pids[0], prev)
        prev = pids[1]
    S.relate(sk, "parallel", "L1", "L19")
    S.dimension(sk, "distance", ["L5"], 0.1)
    S.dimension(sk, "distance", ["L2"])
    return sk


@pytest.mark.parametrize("make", [lambda: _table_sketches()[0], lambda: _table_sketches()[1],
                                  lambda: _table_sketches()[2], _two_shapes, _chain])
def test_scan_by_parts_agrees_with_the_whole_growing_system(make):
    sk = make()
    m = Model(sk)
    blocks = ss._blocks(m)
    J = ss._jacobian(blocks, m.x0, 1e-7 * m.size)
    table = [(b[0], b[1], len(b[2](m.x0))) for b in blocks if len(b[2](m.x0))]
    tol = max(1e-6 * np.linalg.svd(J, compute_uv=False)[0], 1e-12)
    groups = np.repeat(np.arange(len(table)), [t[2] for t in table])
    parts, where = ss._components(J, groups)
    found = ss._redundant(J, table, parts, where, tol)
    assert found == _direct_redundant(J, table, m.x0.size, tol)
    if make is _chain:
        assert found == [("relation", 60), ("dimension", 12)]


def test_status_by_parts_agrees_with_the_whole_jacobian():
    sk = _two_shapes()
    sk["entities"].append({"type": "point", "id": "P99", "x": 0.5, "y": 0.5})
    m = Model(sk)
    blocks = ss._blocks(m)
    st = ss.status(m, blocks, m.x0)
    J = ss._jacobian(blocks, m.x0, 1e-7 * m.size)
    s = np.linalg.svd(J, compute_uv=False)
    rank = int(np.count_nonzero(s > 1e-6 * s[0]))
    null = np.linalg.svd(J)[2][rank:]
    free = np.flatnonzero(np.linalg.norm(null, axis=0) > 1e-6)
    owner = {j: key[0] for key, j in m.index.items()}
    assert st["dof"] == m.x0.size - rank == 7
    assert {owner[j] for j in free} == {"P1", "P2", "P3", "P4", "P5", "P99"}
    assert st["free"] == ["P1", "P2", "P3", "P4", "L1", "L2", "L3", "L4", "P5", "C1", "P99"]
    assert st["redundant"] == [("relation", 4), ("dimension", 1)]


def test_components():
    J = np.array([[1.0, 0, 0, 0, 2.0],
                  [0, 0, 0, 0, 0],
                  [0, 0, 3.0, 0, 0],
                  [0, 0, 0, 0, 1.0]])
    parts, where = ss._components(J, np.array([0, 1, 2, 2]))
    assert [(list(r), list(c)) for r, c in parts] == [([0, 2, 3], [0, 2, 4])]
    assert list(where) == [0, -1, 0]
    parts, where = ss._components(J[:3], np.arange(3))
    assert [(list(r), list(c)) for r, c in parts] == [([0], [0, 4]), ([2], [2])]
    assert list(where) == [0, -1, 1]


@pytest.mark.parametrize("entries", [20, 400, 2000])   # joined one by one, and by propagation
def test_connected_labels_components_in_order_of_their_first_column(entries):
    rng = np.random.default_rng(entries)
    n = 300
    er = rng.integers(0, entries // 2, size=entries)
    ec = rng.integers(0, n, size=entries)
    lab = ss._connected(n, er, ec)
    # the same components as a search over the graph, numbered by first column
    adj = [set() for _ in range(n)]
    for r in np.unique(er):
        cols = ec[er == r]
        for c in cols:
            adj[c].update(cols.tolist())
    want, seen = np.full(n, -1), 0
    for c in range(n):
        if want[c] < 0:
            stack, want[c] = [c], seen
            while stack:
                for d in adj[stack.pop()]:
                    if want[d] < 0:
                        want[d] = seen
                        stack.append(d)
            seen += 1
    assert lab.tolist() == want.tolist()


def test_min_norm_step_by_parts_equals_the_pseudo_inverse():
    rng = np.random.default_rng(5)
    J = np.zeros((7, 9))
    J[0:3, 0:4] = rng.normal(size=(3, 4))
    J[3] = J[0] + 2 * J[1]                       # a dependent row
    J[3, 0:4] += 1e-8 * rng.normal(size=4)       # kept alone, cut beside the other part
    J[4:7, 5:8] = rng.normal(size=(3, 3)) * 1e3  # another part, other scale
    J[6, 5:8] = J[5, 5:8]                        # singular within the part
    r = rng.normal(size=7)
    assert ss._min_norm_step(J, r) == pytest.approx(np.linalg.pinv(J, rcond=1e-10) @ r,
                                                    rel=1e-9, abs=1e-12)


def test_free_point_in_no_equation_is_unchanged_bit_for_bit():
    sk = _sloppy_rectangle()
    lone = S.add_point(sk, 0.1 + 1e-17, math.pi / 7)
    before = dict(S.entity(sk, lone))
    st = ss.solve(sk)
    assert st["converged"] and st["free"] == [lone] and st["dof"] == 2
    assert S.entity(sk, lone) == before


@pytest.mark.parametrize("to", ["origin", "fixed point"])
def test_an_arc_tied_to_a_constant_point_away_from_it_is_solved(to):
    # the arc's equation held where its centre was drawn, so its part was kept as drawn
    # while the centre went to the origin: "not solved" for a move of 0.2 of the radius
    sk = S.new()
    c, p, q = S.add_point(sk, 0.1, 0.0), S.add_point(sk, 0.6, 0.0), S.add_point(sk, 0.1, 0.5)
    S.add_arc(sk, c, p, q)
    target = "O"
    if to == "fixed point":
        target = S.add_point(sk, -0.3, 0.2)
        S.relate(sk, "fix", target)
    S.relate(sk, "coincident", c, target)
    st = ss.solve(sk)
    assert st["converged"] and (st["status"], st["dof"]) == ("under defined", 3)
    P = S.points(sk)
    assert P[c] == pytest.approx(P.get(target, (0.0, 0.0)), abs=0)
    assert np.linalg.norm(P[p] - P[c]) == pytest.approx(np.linalg.norm(P[q] - P[c]), rel=1e-9)


@pytest.mark.parametrize("bad", [math.nan, math.inf])
@pytest.mark.parametrize("kind", ["vertical", "coincident"])
def test_a_coordinate_that_is_no_number_is_not_solved_and_spreads_to_nothing(bad, kind):
    # substitution took the bad x into the other point and left no equation to miss: the
    # solve said "under defined", converged, and wrote it over P2's x of 1.0
    sk = S.new()
    a, b = S.add_point(sk, bad, 0.0), S.add_point(sk, 1.0, 2.0)
    S.relate(sk, kind, a, b)
    before = copy.deepcopy(sk)
    st = ss.solve(sk)
    assert (st["status"], st["converged"]) == ("not solved", False)
    assert json.dumps(sk) == json.dumps(before)


def test_satisfied_sketch_comes_back_exactly():
    sk = _sloppy_rectangle()
    ss.solve(sk)
    before = copy.deepcopy(sk)
    st = ss.solve(sk)
    assert st["converged"] and sk == before


def _scaled(sk, k):
    sk = copy.deepcopy(sk)
    for e in sk["entities"]:
        if e["type"] == "point":
            e["x"] *= k
            e["y"] *= k
        if e["type"] == "circle":
            e["r"] *= k
    for d in sk.get("dims", []):
        if d["type"] != "angle":
            d["value"] *= k
    return sk


@pytest.mark.parametrize("i", range(3))
def test_scaled_by_1000_gives_the_same_status(i):
    sk = _table_sketches()[i]
    a = ss.solve(copy.deepcopy(sk))
    b = ss.solve(_scaled(sk, 1000.0))
    c = ss.solve(_scaled(sk, 0.001))
    assert a == b == c


def test_drag_of_a_horizontal_line():
    sk = S.new()
    S.polyline(sk, [(0, 0), (1, 0)], closed=False)
    S.relate(sk, "horizontal", "L1")
    st = ss.solve(sk, drag={"P2": (2, 1, 99)})
    assert st["converged"] and st["status"] == "under defined"
    p1, p2 = sk["entities"][:2]
    assert (p2["x"], p2["y"]) == pytest.approx((2, 1), abs=1e-6)
    assert (p1["x"], p1["y"]) == pytest.approx((0, 1), abs=1e-6)


def test_drag_edge_cases():
    sk = _sk([("P1", 1, 1), ("P2", 3, 3)])
    ss.solve(sk, drag={"P1": [4.5, -2]})
    assert sk["entities"] == _sk([("P1", 4.5, -2.0), ("P2", 3, 3)])["entities"]
    sk = _sk([("P1", 1, 2), ("P2", 3, 3)], relations=[_rel("horizontal", "O", "P1")])
    ss.solve(sk, drag={"P1": (5, 5)})
    assert (sk["entities"][0]["x"], sk["entities"][0]["y"]) == pytest.approx((5, 0), abs=1e-9)
    for drag in ({"O": (3, 3), "Z9": (1, 1)}, {}):
        a = _sk([("P1", 1, 2)], relations=[_rel("horizontal", "O", "P1")])
        b = copy.deepcopy(a)
        assert ss.solve(a, drag) == ss.solve(b)
        assert a == b


def test_contradiction_leaves_the_record_untouched():
    sk = S.new()
    S.rectangle(sk, 0, 0, 2, 1.2)
    S.relate(sk, "fix", "P1")
    S.dimension(sk, "distance", ["L1"], 2.0)
    S.dimension(sk, "distance", ["L3"], 3.0)
    S.dimension(sk, "vdistance", ["P1", "P3"], 1.0)
    S.dimension(sk, "angle", ["L1", "L2"], 90)
    sk["relations"].append(_rel("tangent", "C1", "C2"))
    sk["entities"] += [_circle("C1", "P1", 1.0), _circle("C2", "P3", 0.5)]
    S.relate(sk, "fix", "C1", "C2")
    before = copy.deepcopy(sk)
    st = ss.solve(sk)
    assert st["status"] == "not solved" and st["converged"] is False
    assert sk == before  # no coordinate, no "mode", no "sign" written


def test_marks_are_written_by_a_converged_solve():
    sk = S.new()
    S.rectangle(sk, 0, 0, 2, 1)
    S.circle(sk, 1, 0.5, 0.2)
    S.circle(sk, 1.1, 0.5, 0.6)
    S.dimension(sk, "hdistance", ["P2", "P1"], 2.0)
    S.dimension(sk, "angle", ["L1", "L2"], 90.0)
    S.relate(sk, "tangent", "C1", "C2")
    st = ss.solve(sk)
    assert st["converged"]
    assert sk["relations"][-1]["mode"] == "internal"
    assert [d["sign"] for d in sk["dims"]] == [-1.0, 1.0]


@pytest.mark.parametrize("sign, expected", [(None, 90.0), (1.0, 90.0), (-1.0, -90.0)])
def test_angle_keeps_its_turning_sense(sign, expected):
    sk = S.new()
    a = S.add_point(sk, 1, 0)
    b = S.add_point(sk, math.cos(math.radians(100)), math.sin(math.radians(100)))
    S.add_line(sk, "O", a)
    S.add_line(sk, "O", b)
    S.relate(sk, "fix", a)
    S.dimension(sk, "distance", ["L2"])
    d = S.dimension(sk, "angle", ["L1", "L2"], 90.0)
    if sign is not None:
        d["sign"] = sign
    st = ss.solve(sk)
    assert st["converged"] and st["status"] == "fully defined"
    p = S.entity(sk, b)
    assert math.degrees(math.atan2(p["y"], p["x"])) == pytest.approx(expected, abs=1e-7)
    assert d["sign"] == (sign or 1.0)


def _two_lines(start, shared, hold):
    """L1 along x from (0, 0), 50 mm; L2 of 40 mm at ``start`` degrees from its start,
    which is L1's end (``shared``) or a point of its own; ``hold`` "fix" fixes L1 and
    L2's start, "horizontal" holds L1 horizontal."""
    sk = S.new()
    a1, a2 = S.add_point(sk, 0.0, 0.0), S.add_point(sk, 0.05, 0.0)
    S.add_line(sk, a1, a2)
    b1 = a2 if shared else S.add_point(sk, 0.06, 0.01)
    p = S.entity(sk, b1)
    t = math.radians(start)
    S.add_line(sk, b1, S.add_point(sk, p["x"] + 0.04 * math.cos(t), p["y"] + 0.04 * math.sin(t)))
    if hold == "fix":
        S.relate(sk, "fix", "L1", b1)
    elif hold == "horizontal":
        S.relate(sk, "horizontal", "L1")
    return sk


def _ends(sk, ln):
    e = S.entity(sk, ln)
    return [np.array([S.entity(sk, k)["x"], S.entity(sk, k)["y"]]) for k in (e["p1"], e["p2"])]


@pytest.mark.parametrize("start, target, shared, hold, pivot", [
    (20, 90, True, None, "start"),           # both lengths shrank by a fifth
    (80, 10, False, "fix", "start"),         # L2 grew to 42.5 mm about its fixed start
    (20, 175, False, "horizontal", "middle"),  # 'not solved'
    (135, 10, True, "horizontal", "start"),    # 'not solved'
    (135, 60, False, None, "middle")])       # L1 35, L2 41 mm
def test_an_angle_turns_its_line_and_keeps_the_lengths(start, target, shared, hold, pivot):
    # the least move that sets an angle brings the free end square onto the new
    # direction: the lines shrank, to nothing and 'not solved' for large turns
    sk = _two_lines(start, shared, hold)
    a0, b0 = _ends(sk, "L1"), _ends(sk, "L2")
    S.dimension(sk, "angle", ["L1", "L2"], target)
    st = ss.solve(sk)
    assert st["converged"] and st["status"] == "under defined"
    a, b = _ends(sk, "L1"), _ends(sk, "L2")
    assert ss.measure(Model(sk), sk["dims"][0]) == pytest.approx(target, abs=1e-7)
    assert np.linalg.norm(a[1] - a[0]) == pytest.approx(0.05, abs=1e-9)
    assert np.linalg.norm(b[1] - b[0]) == pytest.approx(0.04, abs=1e-9)
    # L2 turned, L1 stays; about L2's start (fixed, or the corner), else about its middle
    assert np.allclose(a, a0, atol=1e-9)
    if pivot == "start":
        assert np.allclose(b[0], b0[0], atol=1e-9)
    else:
        assert np.allclose(b[0] + b[1], b0[0] + b0[1], atol=1e-9)


def test_without_relation_and_dimension_lists_solves_like_empty_ones():
    a = _sk([("P1", 1, 2)], entities=[_arc("A1", "O", "P1", "P1")])
    b = dict(copy.deepcopy(a), relations=[], dims=None)
    assert ss.solve(a) == ss.solve(b)
    assert a["entities"] == b["entities"]


def test_errors_while_building_leave_the_record_untouched():
    sk = S.new()
    S.circle(sk, 1, 0.5, 0.2)
    S.circle(sk, 1.1, 0.5, 0.6)
    S.relate(sk, "tangent", "C1", "C2")
    S.relate(sk, "parallel", "C1", "C2")
    before = copy.deepcopy(sk)
    with pytest.raises(SketchError, match="'parallel' cannot relate circle and circle"):
        ss.solve(sk)
    assert sk == before


def test_fixed_sketch_converges_only_when_it_holds():
    sk = _sk([("P1", 1, 0)], relations=[_rel("fix", "P1"), _rel("horizontal", "O", "P1")])
    assert ss.solve(sk)["converged"]
    sk["entities"][0]["y"] = 0.5
    st = ss.solve(sk)
    assert st["status"] == "not solved" and st["dof"] == 0


# --------------------------------------------------------------------------
# compiled equations, substitution and groups


def _analytic(m, f, x):
    """The Jacobian of one compiled function from its analytic derivatives."""
    sy = ss._System([("relation", 0, f, np.arange(m.x0.size))], x)
    J = np.zeros((sy.m_rows, x.size))
    np.add.at(J, (sy.prow, sy.pcol), sy.values(x, 1e-7))
    return J


_SHAPES = [(GEOM, r, True) for r, _ in [
    (_rel("horizontal", "L2"), 0), (_rel("parallel", "L1", "L2"), 0),
    (_rel("perpendicular", "L1", "L2"), 0), (_rel("collinear", "L1", "L4"), 0),
    (_rel("coincident", "P9", "L1"), 0), (_rel("coincident", "P2", "C1"), 0),
    (_rel("coincident", "A1", "P2"), 0), (_rel("equal", "L1", "L2"), 0),
    (_rel("equal", "A1", "C1"), 0), (_rel("tangent", "L4", "C1"), 0),
    (_rel("tangent", "L1", "A1"), 0), (_rel("midpoint", "L1", "P9"), 0),
    (_rel("symmetric", "Q1", "Q2", "L1"), 0), (_rel("tangent", "C1", "A1", mode="internal"), 0),
    (_rel("tangent", "C1", "A1", mode="external"), 0)]] + [(MEAS, d, False) for d in [
        _dim("distance", ["P2", "L1"], 1.0), _dim("distance", ["L3"], 1.0),
        _dim("distance", ["L1", "L6"], 1.0), _dim("distance", ["C1", "A1"], 1.0),
        _dim("distance", ["P7", "L3"], 0.0), _dim("vdistance", ["L6"], 1.0),
        _dim("angle", ["L1", "L2"], 90.0), _dim("angle", ["L3", "L6"], 20.0, sign=-1.0),
        _dim("radius", ["A1"], 1.0), _dim("diameter", ["C1"], 1.0)]]


@pytest.mark.parametrize("sk, rec, relation", _SHAPES,
                         ids=lambda v: v["type"] if isinstance(v, dict) and "type" in v else "")
def test_analytic_derivatives_match_central_differences(sk, rec, relation):
    m = Model(sk)
    f = (ss.relation_equations if relation else ss.dimension_equations)(m, copy.deepcopy(rec))
    x = m.x0 + 0.013 * np.sin(np.arange(m.x0.size) + 1.0)
    J = _analytic(m, f, x)
    F = ss._jacobian([("r", 0, lambda v: f(np.asarray(v)), np.arange(x.size))], x, 1e-7)
    assert np.any(J) and J == pytest.approx(F, abs=1e-6)


def _mixed_rows():
    """Rows of several kinds in one shape: lengths, an arc's radius and its
    equal radii, tangents, equal lines, a point on a line (no third point)."""
    sk = S.new()
    S.polyline(sk, [(0, 0), (1, 0.1), (1.9, -0.2)], closed=False)
    c = S.add_point(sk, 2.4, 0.3)
    end = S.add_point(sk, 2.5, 0.9)
    arc = S.add_arc(sk, c, "P3", end)
    S.relate(sk, "tangent", "L2", arc)
    S.relate(sk, "equal", "L1", "L2")
    S.dimension(sk, "distance", ["L1"], 1.0)
    S.dimension(sk, "radius", [arc], 0.6)
    S.dimension(sk, "distance", ["P1", end], 2.8)
    S.relate(sk, "coincident", "O", "L1")
    return sk


@pytest.mark.parametrize("make", [_mixed_rows, lambda: _table_sketches()[2]])
def test_whole_system_derivatives_match_central_differences(make):
    m = Model(make())
    sy = ss._System.of_model(m)
    x = m.x0 + 0.013 * np.sin(np.arange(m.x0.size) + 1.0)
    J = np.zeros((sy.m_rows, x.size))
    np.add.at(J, (sy.prow, sy.pcol), sy.values(x, 1e-7))
    h = 1e-7
    F = np.array([(sy.residual(x + h * e) - sy.residual(x - h * e)) / (2 * h)
                  for e in np.eye(x.size)]).T
    assert J == pytest.approx(F, abs=1e-6)
    assert sy.residual(x) == pytest.approx(np.concatenate(
        [np.atleast_1d(b[2](x)) for b in ss._blocks(m) if len(b[2](x))]), abs=1e-12)


def _dense_status(m, blocks, x):
    """dof, free unknowns and redundant blocks from the whole Jacobian by
    central differences and singular values: the reference."""
    J = ss._jacobian(blocks, x, 1e-7 * m.size)
    table = [(b[0], b[1], len(b[2](x))) for b in blocks if len(b[2](x))]
    s = np.linalg.svd(J, compute_uv=False)
    tol = 1e-6 * s[0] if s.size else 0.0
    rank = int(np.count_nonzero(s > tol))
    null = np.linalg.svd(J)[2][rank:] if J.shape[0] else np.eye(x.size)
    free = set(np.flatnonzero(np.linalg.norm(null, axis=0) > 1e-6).tolist())
    return x.size - rank, free, _direct_redundant(J, table, x.size, max(tol, 1e-12))


def _order_sensitive():
    """perpendicular first, then the horizontal and vertical that repeat it."""
    sk = S.new()
    S.polyline(sk, [(0, 0), (2, 0.01), (2.02, 1)], closed=False)
    S.relate(sk, "coincident", "P1", "O")
    S.relate(sk, "perpendicular", "L1", "L2")
    S.relate(sk, "horizontal", "L1")
    S.relate(sk, "vertical", "L2")
    return sk


def _grounded_chain():
    sk = _chain()
    S.relate(sk, "horizontal", "O", "P3")
    S.relate(sk, "horizontal", "L5")
    return sk


@pytest.mark.parametrize("make", [_order_sensitive, _chain, _two_shapes, _grounded_chain,
                                  lambda: _table_sketches()[2]])
def test_status_by_substitution_agrees_with_the_whole_jacobian(make):
    sk = make()
    ss.solve(sk)
    m = Model(sk)
    blocks = ss._blocks(m)
    dof, free, redundant = _dense_status(m, blocks, m.x0)
    st = ss.status(m, blocks, m.x0)
    owner = {j: key[0] for key, j in m.index.items()}
    assert st["dof"] == dof
    assert st["redundant"] == redundant
    moving = {owner[j] for j in free}
    assert {e for e in st["free"] if S.entity(sk, e)["type"] == "point"} == moving
    if make is _order_sensitive:
        assert redundant == [("relation", 3)]


def _fixed_and_mixed():
    """Fixed points named first by the fast rows, a driven dimension, a fix
    relation without rows and relations of the general path between them."""
    sk = _chain()
    S.relate(sk, "fix", "P6")
    S.relate(sk, "coincident", "P7", "P6")
    S.relate(sk, "vertical", "L1")
    S.dimension(sk, "distance", ["P9", "P6"], 0.2)
    S.dimension(sk, "distance", ["L3"], 0.1)["driven"] = True
    S.dimension(sk, "angle", ["L1", "L2"], 90.0)
    S.relate(sk, "horizontal", "P10", "O")
    return sk



def _layout_parts(lay):
    parts = [lay.constant_rows, lay.size, lay.flat]
    for stack in lay.stacks + lay.empty:
        parts += list(stack)
    return parts


@pytest.mark.parametrize("make", [_fixed_and_mixed, _two_shapes, _chain, _grounded_chain,
                                  lambda: _table_sketches()[2]])
def test_small_layouts_from_lists_equal_those_from_arrays(make, monkeypatch):
    sk = make()
    S.relate(sk, "horizontal", "O", "O")   # a row on no unknown
    sy = ss._System.of_model(Model(sk))
    free = np.flatnonzero(sy.cls >= 0)
    for soft in (None, free[:3], free[-1:]):
        got = []
        for small in (0, 10 ** 9):
            monkeypatch.setattr(ss, "_SMALL_LAYOUT", small)
            got.append(_layout_parts(ss._Layout(sy, soft)))
        assert len(got[0]) == len(got[1])
        for a, b in zip(*got):
            if isinstance(a, np.ndarray):
                assert a.dtype == b.dtype and a.shape == b.shape and np.array_equal(a, b)
            else:
                assert a == b


@pytest.mark.parametrize("make", [_fixed_and_mixed, _two_shapes, _order_sensitive,
                                  lambda: _table_sketches()[2], lambda: {}])
def test_system_of_a_model_files_the_rows_of_its_blocks(make):
    sk = make()
    a = ss._System(ss._blocks(Model(sk)), Model(sk).x0)
    b = ss._System.of_model(Model(sk))
    assert b.table == a.table and b.m_rows == a.m_rows and b.n == a.n
    assert np.array_equal(b.consts, a.consts) and np.array_equal(b.subst, a.subst)
    assert np.array_equal(b.cls, a.cls) and np.array_equal(b.kept, a.kept)
    assert (a.rows is None) == (b.rows is None)
    for p, q in zip(*[(s.rows.shapes if s.rows else []) for s in (a, b)]):
        assert all(np.array_equal(u, v) for u, v in zip(p, q))


def test_compiled_and_generic_blocks_solve_alike():
    sk = _sloppy_rectangle()
    m = Model(sk)
    blocks = ss._blocks(m)
    generic = [(k, i, (lambda f: lambda v: f(np.asarray(v)))(f), u) for k, i, f, u in blocks]
    a = ss._lm(blocks, m.x0, m.size)
    b = ss._lm(generic, m.x0, m.size)
    assert a == pytest.approx(b, abs=1e-10)
    assert np.max(np.abs(ss._residual(blocks, a))) < 1e-11 * m.size


def test_unreachable_drag_stops_near_the_closest_point():
    sk = S.new()
    S.polyline(sk, [(0, 0), (1, 0.1), (1.9, -0.2)], closed=False)
    S.relate(sk, "coincident", "P1", "O")
    S.dimension(sk, "distance", ["L1"], 1.0)
    S.dimension(sk, "distance", ["L2"], 1.0)
    ss.solve(sk)
    calls = []
    values, jacobian = ss._System.values, ss._GroupEval.jacobian

    def counted(self, *a):
        calls.append(1)
        return values(self, *a)

    def counted_group(self, *a):
        calls.append(1)
        return jacobian(self, *a)

    ss._System.values, ss._GroupEval.jacobian = counted, counted_group
    try:
        st = ss.solve(sk, drag={"P3": (20.0, 10.0)})
    finally:
        ss._System.values, ss._GroupEval.jacobian = values, jacobian
    assert st["converged"] and st["status"] == "under defined"
    P = S.points(sk)
    reach = 2.0 * np.array([20.0, 10.0]) / math.hypot(20.0, 10.0)
    assert P["P3"] == pytest.approx(reach, abs=1e-4)
    assert len(calls) <= 20  # the drag pass stops long before its 40 iterations


def test_potrs_solves_with_the_cholesky_factor():
    with ss._ONE_BLAS_THREAD:
        potrs = ss._ONE_BLAS_THREAD.potrs
    if potrs is None:
        pytest.skip("no LAPACK dpotrs in this process")
    rng = np.random.default_rng(5)
    A = rng.standard_normal((7, 9))
    M = A @ A.T
    L = np.linalg.cholesky(M)
    b, X = rng.standard_normal(7), rng.standard_normal((3, 7))
    assert potrs(L, b) == pytest.approx(np.linalg.solve(M, b), abs=1e-12)
    assert potrs(L, X) == pytest.approx(np.linalg.solve(M, X.T).T, abs=1e-12)
    assert potrs(L, np.zeros(0)).size == 0


def test_far_drag_by_the_factor_and_by_the_inverse_alike():
    sk, tip = _hinged_chain(3)
    ss.solve(sk)
    P = S.points(sk)[tip]
    target = {tip: (P[0] + 2.0, P[1] - 1.0)}
    a, b = copy.deepcopy(sk), copy.deepcopy(sk)
    with ss._ONE_BLAS_THREAD:
        potrs = ss._ONE_BLAS_THREAD.potrs
    st_a = ss.solve(a, target)
    try:
        ss._ONE_BLAS_THREAD.potrs = None
        ss._CACHE.clear()
        st_b = ss.solve(b, target)
    finally:
        ss._ONE_BLAS_THREAD.potrs = potrs
    assert st_a == st_b and st_a["converged"]
    for e, f in zip(a["entities"], b["entities"]):
        if e["type"] == "point":
            assert (e["x"], e["y"]) == pytest.approx((f["x"], f["y"]), abs=1e-9)


def test_far_drag_goes_on_frame_by_frame_to_the_closest_point():
    # six links: one drag pass stops early, the frames after it go on from there
    sk = S.new()
    pts = [(0.2 * i, 0.05 * (-1) ** i) for i in range(7)]
    pids, lids = S.polyline(sk, pts, closed=False)
    S.relate(sk, "coincident", pids[0], "O")
    for ln in lids:
        S.dimension(sk, "distance", [ln], 0.2)
    ss.solve(sk)
    target = (-3.0, 4.0)
    dist = []
    for _ in range(12):
        st = ss.solve(sk, drag={pids[-1]: target})
        assert st["converged"] and st["status"] == "under defined"
        dist.append(math.dist(S.points(sk)[pids[-1]], target))
    assert all(b <= a + 1e-12 for a, b in zip(dist, dist[1:]))
    assert dist[-1] == pytest.approx(5.0 - 1.2, abs=1e-3)   # the chain stretched towards it
    P = S.points(sk)
    for ln in lids:
        e = S.entity(sk, ln)
        assert math.dist(P[e["p1"]], P[e["p2"]]) == pytest.approx(0.2, abs=1e-9)


def _hinged_chain(pairs, r=0.01, length=0.02):
    """Lines with tangent arcs of small radius between them, turning left and
    right: a chain that stretches only slowly towards a far target."""
    sk = S.new()
    x, y, heading, start = 0.0, 0.0, 0.0, "O"
    for i in range(pairs):
        end = S.add_point(sk, x + length * math.cos(heading), y + length * math.sin(heading))
        ln = S.add_line(sk, start, end)
        S.dimension(sk, "distance", [ln], length)
        if i == 0:
            S.relate(sk, "horizontal", ln)
        x, y = S.points(sk)[end]
        s = 1 if i % 2 == 0 else -1
        cx, cy = x - s * r * math.sin(heading), y + s * r * math.cos(heading)
        c = S.add_point(sk, cx, cy)
        a1 = math.atan2(y - cy, x - cx) + s * math.radians(60.0)
        heading += s * math.radians(60.0)
        nxt = S.add_point(sk, cx + r * math.cos(a1), cy + r * math.sin(a1))
        arc = S.add_arc(sk, c, end, nxt) if s > 0 else S.add_arc(sk, c, nxt, end)
        S.relate(sk, "tangent", ln, arc)
        S.dimension(sk, "radius", [arc], r)
        x, y = S.points(sk)[nxt]
        start = S.add_point(sk, x + length * math.cos(heading), y + length * math.sin(heading))
        ln2 = S.add_line(sk, nxt, start)
        S.relate(sk, "tangent", ln2, arc)
        S.dimension(sk, "distance", [ln2], length)
        x, y = S.points(sk)[start]
    return sk, start


def test_stalled_far_drag_ends_its_pass_early_and_goes_on_next_frame():
    # the small arcs hold the tip back: six Newton steps a frame would gain
    # little more than the few before the steps stall
    sk, tip = _hinged_chain(3)
    assert ss.solve(sk)["converged"]
    P = S.points(sk)
    target = (P[tip][0] + 3.0, P[tip][1])
    calls = []
    jacobian = ss._GroupEval.jacobian

    def counted(self, *a):
        calls.append(1)
        return jacobian(self, *a)

    dist = [math.dist(P[tip], target)]
    ss._GroupEval.jacobian = counted
    try:
        for _ in range(6):
            st = ss.solve(sk, drag={tip: target})
            assert st["converged"] and st["status"] == "under defined"
            dist.append(math.dist(S.points(sk)[tip], target))
    finally:
        ss._GroupEval.jacobian = jacobian
    assert all(b < a for a, b in zip(dist, dist[1:]))   # every frame comes nearer
    assert len(calls) <= 70            # six full passes take 16 Jacobians each
    P = S.points(sk)
    for d in sk["dims"]:
        e = S.entity(sk, d["items"][0])
        if d["type"] == "distance":
            assert math.dist(P[e["p1"]], P[e["p2"]]) == pytest.approx(d["value"], abs=1e-9)
        else:
            assert math.dist(P[e["c"]], P[e["p1"]]) == pytest.approx(d["value"], abs=1e-9)


@pytest.mark.parametrize("dim, want", [
    (("hdistance", 2.0), (2.0, 5.0)),            # x held by one square row, y free
    (("vdistance", 1.5), (5.0, 1.5)),
    (("distance", 2.0), (2.0 / math.sqrt(2.0),) * 2),   # a circle: no square group
])
def test_drag_of_a_point_held_in_one_direction(dim, want):
    sk = _sk([("P1", 1.0, 1.0)], dims=[_dim(dim[0], ["O", "P1"], dim[1])])
    assert ss.solve(sk)["converged"]
    st = ss.solve(sk, drag={"P1": (5.0, 5.0)})
    assert st["converged"] and st["dof"] == 1
    p = sk["entities"][0]
    assert (p["x"], p["y"]) == pytest.approx(want, abs=1e-6)


def test_solves_run_blas_on_one_thread_and_put_the_count_back():
    lib = ss._ONE_BLAS_THREAD._find()
    if lib is None:
        pytest.skip("NumPy does not use OpenBLAS here")
    get, put = lib
    before = get()
    seen = []
    kernel = ss._KERNELS[2]

    def spy(*a):
        seen.append(get())
        return kernel(*a)

    old = ss._KERNELS
    ss._KERNELS = (old[0], old[1], spy, old[3])
    try:
        put(3)
        sk = S.new()
        S.rectangle(sk, 0.0, 0.0, 1.0, 0.5)
        S.dimension(sk, "distance", ["L1"], 1.2)
        ss._CACHE.clear()
        ss.solve(sk)
        assert get() == 3
    finally:
        ss._KERNELS = old
        put(before)
    assert seen and set(seen) == {1}


def _two_links():
    sk = S.new()
    S.polyline(sk, [(0, 0), (1, 0.1), (1.9, -0.2)], closed=False)
    S.relate(sk, "coincident", "P1", "O")
    S.dimension(sk, "distance", ["L1"], 1.0)
    return sk


@pytest.mark.parametrize("make", [_chain, _two_links])
def test_drag_frames_report_the_status_of_a_solve_from_scratch(make):
    sk = make()
    ss.solve(sk)
    pid = [e["id"] for e in sk["entities"] if e["type"] == "point"][-1]
    p = S.entity(sk, pid)
    for k in range(1, 5):
        st = ss.solve(sk, drag={pid: (p["x"] + 0.01 * k, p["y"] + 0.02 * k)})
        again = copy.deepcopy(sk)
        ss._CACHE.clear()
        assert ss.solve(again) == st
        assert again == sk


def test_direct_linear_algebra_equals_numpys():
    rnd = np.random.default_rng(3)
    M, b, A = rnd.random((4, 6, 6)), rnd.random((4, 6)), rnd.random((3, 5, 7))
    assert np.array_equal(ss._solve_sq(M[0], b[0]), np.linalg.solve(M[0], b[0]))
    assert np.array_equal(ss._solve_sq(M, b[:, :, None]), np.linalg.solve(M, b[:, :, None]))
    raw = np.linalg.qr(A, mode="raw")[0]
    assert np.array_equal(ss._qr_raw_diag(A), np.diagonal(raw, axis1=1, axis2=2))
    H = M[0] @ M[0].T
    assert np.array_equal(ss._cholesky(H), np.linalg.cholesky(H))
    assert all(np.array_equal(a, b) for a, b in zip(ss._eigh(H), np.linalg.eigh(H)))
    for f, bad in ((lambda a: ss._solve_sq(a, np.ones(2)), np.zeros((2, 2))),
                   (ss._cholesky, -np.eye(2))):
        with pytest.raises(np.linalg.LinAlgError):
            f(bad)


def _many_rows(point_line=True):
    """Lines, a slot and a circle under most relations and dimensions, drawn off."""
    sk = S.new()
    S.polyline(sk, [(0, 0), (2, 0.1), (2.2, 1.4), (0.1, 1.2)])
    S.relate(sk, "coincident", "P1", "O")
    S.relate(sk, "perpendicular", "L1", "L2")
    S.relate(sk, "parallel", "L1", "L3")
    S.dimension(sk, "distance", ["L1"], 2.0)
    S.dimension(sk, "angle", ["L3", "L4"], 80.0)
    pids, lids = S.slot(sk, 3, 0, 5, 0.3, 0.4)
    S.relate(sk, "horizontal", pids[0], pids[1])
    S.dimension(sk, "radius", [lids[1]], 0.45)
    c = S.add_point(sk, 1.0, 3.0)
    S.circle(sk, 1.0, 3.0, 0.5)
    m = S.add_point(sk, 1.1, 0.05)
    S.relate(sk, "midpoint", m, "L1")
    q = S.add_point(sk, 2.6, 2.1)
    r = S.add_point(sk, 3.4, 2.0)
    ln = S.add_line(sk, q, r)
    S.relate(sk, "collinear", ln, "L3")
    S.relate(sk, "equal", ln, "L2")
    S.relate(sk, "symmetric", q, r, "L2")
    if point_line:
        S.dimension(sk, "distance", [c, "L1"], 3.0)
    return sk


@pytest.mark.parametrize("make", [_many_rows, lambda: _many_rows(False), _chain, _two_shapes,
                                  lambda: _table_sketches()[2]])
def test_group_rows_evaluate_as_their_kernels(make):
    # the drag pass's evaluation of a group must give its kernels' numbers bit for bit
    sy = ss._System.of_model(Model(make()))
    lay = sy.layout(None)
    rng = np.random.default_rng(3)
    groups = 0
    for g in range(lay.G):
        ev = lay.group_eval(sy, g)
        if not ev.shapes:
            continue
        groups += 1
        for _ in range(3):
            x = sy.expand(sy.reduce(sy.gval) + rng.normal(0, 0.2, sy.nc), sy.gval, None)
            z = sy.z(x)
            res, flat, vals = np.empty(ev.m), [], []
            for f, r, S_, C, use, fl, _ in ev.shapes:
                res[r] = f(z, S_, C, False)[0]
                flat.append(fl)
                vals.append(f(z, S_, C, True)[1][use])
            J = np.bincount(np.concatenate(flat), np.concatenate(vals),
                            minlength=ev.m * ev.n).reshape(ev.m, ev.n)
            got = np.empty(ev.m)
            Jg = ev.jacobian(z, got)
            for a, b in ((ev.residual(z), res), (got, res), (Jg, J)):
                assert a.shape == b.shape and a.tobytes() == b.tobytes()
    assert groups


_SQUARE = [("P1", 0, 0), ("P2", 2, 0), ("P3", 2, 1)]


@pytest.mark.parametrize("change, message", [
    (lambda sk: sk["entities"][0].update(x=None), "point 'P1': its x is not a number"),
    (lambda sk: sk["entities"][1].update(y=[1]), "point 'P2': its y is not a number"),
    (lambda sk: sk["entities"][0].update(x=10 ** 400), "point 'P1': its x is not a number"),
    (lambda sk: sk["entities"].append({"type": "point", "id": ["P9"], "x": 0, "y": 0}),
     "entity 5 of the sketch has an id that is not a text"),
    (lambda sk: sk["entities"].append(_circle("C1", "P1", 10 ** 400)),
     "circle 'C1': its radius is not a number"),
    (lambda sk: sk["entities"].append(_arc("A1", "Q", "P1", "P2")),
     "arc 'A1' refers to the missing point 'Q'"),
    (lambda sk: sk["relations"].append({"type": "coincident", "items": None}),
     "relation 2 of the sketch ('coincident') has items that are not a list"),
    (lambda sk: sk["relations"].append({"type": "horizontal", "items": 5}),
     "relation 2 of the sketch ('horizontal') has items that are not a list"),
    (lambda sk: sk["relations"].append({"items": ["P1", "P2"]}),
     "relation 2 of the sketch has no text type"),
    (lambda sk: sk["dims"].append(_dim("distance", ["P1", "P2"], [1])),
     "dimension 1 of the sketch ('distance') has a value that is not a number"),
    (lambda sk: sk["dims"].append(_dim("distance", ["P1", "P2"], 10 ** 400)),
     "dimension 1 of the sketch ('distance') has a value that is not a number"),
    (lambda sk: sk["dims"].append({"items": ["P1", "P2"], "value": 1.0}),
     "dimension 1 of the sketch has no text type"),
])
def test_a_record_of_the_wrong_form_is_refused_naming_the_entry(change, message):
    # a hand-edited file: TypeError, OverflowError or KeyError 'type' out of the solve,
    # past the sketch editor, which takes a SketchError as a sketch it cannot solve
    sk = _sk(_SQUARE, entities=[_line("L1", "P1", "P2")],
             relations=[_rel("horizontal", "L1")], dims=[])
    change(sk)
    before = copy.deepcopy(sk)
    with pytest.raises(SketchError) as err:
        ss.solve(sk)
    assert str(err.value) == message
    assert ss.record_problem(sk) == message
    assert repr(sk) == repr(before)


def test_a_sound_record_has_no_problem_and_a_solver_refusal_stays_its_own():
    sk = _sk(_SQUARE, entities=[_line("L1", "P1", "P2"), _circle("C1", "P3", 0.5)],
             relations=[_rel("horizontal", "L1")], dims=[_dim("distance", ["P1", "P2"], 3.0)])
    assert ss.record_problem(sk) is None and ss.solve(sk)["converged"]
    sk["relations"].append(_rel("glued", "X1"))
    with pytest.raises(SketchError, match="^'X1' is not in the sketch$"):
        ss.solve(sk)


@pytest.mark.parametrize("kind, value", [("distance", math.inf), ("angle", math.inf),
                                         ("angle", -math.inf), ("angle", math.nan)])
def test_a_size_no_drawing_has_is_not_solved(kind, value):
    # the solve's linear algebra raised LinAlgError, or SystemError for an angle
    sk = S.new()
    _pids, lids = S.rectangle(sk, 0, 0, 0.03, 0.02)
    items = lids[:1]
    if kind == "angle":
        a, b = S.add_point(sk, 0.05, 0.0), S.add_point(sk, 0.07, 0.01)
        items = [lids[0], S.add_line(sk, a, b)]
    S.dimension(sk, kind, items)
    sk["dims"][0]["value"] = value
    before = copy.deepcopy(sk)
    st = ss.solve(sk)
    assert st["status"] == "not solved" and st["converged"] is False
    assert json.dumps(sk, sort_keys=True) == json.dumps(before, sort_keys=True)
    sk["dims"][0]["value"] = math.nan
    if kind != "angle":
        with pytest.raises(SketchError, match="a dimension must be greater than zero"):
            ss.solve(sk)


def _gear(teeth):
    """A closed gear profile of root and tip arcs about the origin: one tip
    radius, equal radii, every chord but the last dimensioned and the root
    radius free, so that a pulled tooth tip moves the whole ring."""
    sk = S.new()
    pitch = 2 * math.pi / teeth
    pts = [S.add_point(sk, rad * math.cos(i * pitch + f * pitch), rad * math.sin(i * pitch + f * pitch))
           for i in range(teeth) for f, rad in ((0, 0.04), (0.38, 0.04), (0.5, 0.048), (0.8, 0.048))]
    roots, tips = [], []
    for i in range(teeth):
        p, nxt = pts[4 * i:4 * i + 4], pts[(4 * i + 4) % len(pts)]
        roots.append(S.add_arc(sk, "O", p[0], p[1]))
        S.add_line(sk, p[1], p[2])
        tips.append(S.add_arc(sk, "O", p[2], p[3]))
        S.add_line(sk, p[3], nxt)
    S.dimension(sk, "radius", [tips[0]], 0.048)
    for arcs in (roots, tips):
        for a in arcs[1:]:
            S.relate(sk, "equal", arcs[0], a)
    S.relate(sk, "horizontal", "O", pts[0])
    for i, p in enumerate(pts[:-1]):
        d = S.dimension(sk, "distance", [p, pts[i + 1]])
        d["value"] = round(d["value"], 6)
    ss.solve(sk)
    return sk


@pytest.mark.parametrize("form, near", [
    # the dense and the banded factor round apart by the BLAS's own kernels
    # (1.1e-9 of the gear's size with OpenBLAS on AVX-512), carried over 40 steps
    ("_Arrow", 4e-9),
    # B B^T never formed: its own rounding differs from the dense factor's,
    # which 40 steps of the drag carry on
    ("_Shared", 1e-8),
])
def test_a_large_drag_group_solves_as_the_dense_factorisation(monkeypatch, form, near):
    # 40 teeth: a drag group of about 320 equations, all tied to the first
    # arcs by their equal radii (B B^T a band and a few hundred dense rows,
    # or a band and a low-rank update for the three shared columns of B)
    if form == "_Arrow":
        monkeypatch.setattr(ss, "_SHARED_COLS", 0)
    monkeypatch.setattr(ss._SharedShape, "_last", (None, None))
    sk = _gear(40)
    p = S.entity(sk, "P3")
    drag = {"P3": (p["x"] + 0.002, p["y"] + 0.003)}
    made = []
    real = ss._Arrow.of

    def of(B, band, potrs):
        got = real(B, band, potrs)
        made.append(type(got[0]).__name__)
        if got[0] is not None:
            M = B @ B.T
            r = B @ np.linspace(-1.0, 1.0, B.shape[1])
            want = np.linalg.solve(M, r)
            one = got[0].solve(r)
            assert np.linalg.norm(one - want) / np.linalg.norm(want) < 1e-9
            two = got[0].solve(np.stack([r, -2.0 * r]))   # right-hand sides at once
            assert np.linalg.norm(two - [one, -2.0 * one]) / np.linalg.norm(one) < 1e-10
        return got

    monkeypatch.setattr(ss._Arrow, "of", of)
    fast = copy.deepcopy(sk)
    st = ss.solve(fast, drag)
    if not made:
        pytest.skip("no LAPACK band Cholesky in this NumPy's BLAS")
    assert set(made) == {form} and st["converged"] and st["dof"] == 1
    monkeypatch.setattr(ss, "_ARROW_MIN", 10 ** 9)
    dense = copy.deepcopy(sk)
    assert ss.solve(dense, drag)["dof"] == 1
    P, Q = S.points(fast), S.points(dense)
    assert max(math.dist(P[k], Q[k]) for k in P) < near * 0.048


def test_a_large_fully_defined_sketch_solves_through_the_band_as_through_the_dense_factor(monkeypatch):
    # 40 teeth with both radii dimensioned: fully defined, so one answer; drawn
    # off, the first solve takes its large steps through a band factorisation
    monkeypatch.setattr(ss._SharedShape, "_last", (None, None))
    sk = _gear(40)
    S.dimension(sk, "radius", [next(e["id"] for e in sk["entities"] if e["type"] == "arc")], 0.04)
    rnd = np.random.default_rng(3)
    for e in sk["entities"]:
        if e["type"] == "point":
            e["x"] += float(rnd.uniform(-3e-4, 3e-4))
            e["y"] += float(rnd.uniform(-3e-4, 3e-4))
    made = []
    real = ss._Arrow.of

    def of(B, band, potrs):
        got = real(B, band, potrs)
        made.append(got[0])
        return got

    monkeypatch.setattr(ss._Arrow, "of", of)
    fast = copy.deepcopy(sk)
    st = ss.solve(fast)
    if not made:
        pytest.skip("no LAPACK band Cholesky in this NumPy's BLAS")
    # the pivots of the shared columns may leave B' singular here: the band
    # and dense rows then take over, to the same answer
    assert made and None not in made and st["converged"] and st["status"] == "fully defined"
    monkeypatch.setattr(ss, "_ARROW_MIN", 10 ** 9)
    ss._CACHE.clear()
    dense = copy.deepcopy(sk)
    assert ss.solve(dense)["status"] == "fully defined"
    P, Q = S.points(fast), S.points(dense)
    assert max(math.dist(P[k], Q[k]) for k in P) < 1e-9 * 0.048
