"""Unit-aware expressions, field values, parameter lists and applying them."""

import math
import os

import pytest

from qorvane import sketch
from qorvane.cad import params
from qorvane.cad.params import (Q, ParameterError, apply_parameters, evaluate, field_kind,
                                format_value, parameter_values)

NAMES = {"height": Q(0.024, 1), "wall": Q(0.002, 1)}


@pytest.mark.parametrize("text, v, L", [
    ("10 mm + 2", 0.012, 1),
    ("2 * 3 mm", 0.006, 1),
    ("2 mm * 3 mm", 6e-6, 2),
    ("2 mm^2", 2e-6, 2),
    ("(2 mm)^2", 4e-6, 2),
    ("10 mm / 2 mm", 5e-6, 2),
    ("(10 mm) / (2 mm)", 5, 0),
    ("height / 2 + 3 mm", 0.015, 1),
    ("height + wall * 2", 0.028, 1),
    ("10 in", 0.254, 1),
    ("3 ft + 2 in", 0.9652, 1),
    ("1 um", 1e-6, 1),
    ("sin(30)", 0.5, 0),
    ("sin(30 deg)", 0.5, 0),
    ("sin(1 rad)", math.sin(1), 0),
    ("acos(0.5)", 60, 0),
    ("atan2(3, 4 mm)", math.degrees(math.atan2(3, 4)), 0),
    ("30 deg + 5", 35, 0),
    ("min(10 mm, 5)", 0.005, 1),
    ("min(5, 10 mm)", 0.005, 1),
    ("max(1 in, 20 mm)", 0.0254, 1),
    ("min(3 mm)", 0.003, 1),
    ("sqrt(4 mm^2)", 0.002, 1),
    ("round(2.5)", 2, 0),
    ("round(3.5)", 4, 0),
    ("round(2.6 mm)", 0, 1),
    ("round(2.6)", 3, 0),
    ("abs(-3 mm)", 0.003, 1),
    ("floor(2.7)", 2, 0),
    ("ceil(2.1)", 3, 0),
    ("2e", 2 * math.e, 0),
    ("2e3", 2000, 0),
    ("1.5e3 mm", 1.5, 1),
    ("6 × 7", 42, 0),
    ("84 ÷ 2", 42, 0),
    ("-7 % 3", 2, 0),
    ("7 % -3", -2, 0),
    ("2^3^2", 512, 0),
    ("-2^2", -4, 0),
    ("1_000 mm", 1, 1),
    ("1_000 + 5", 1005, 0),
    (".5mm", 0.0005, 1),
    ("1 / 0.5", 2, 0),
    ("atan2(1, 0)", 90, 0),
    ("atan2(0, -1)", 180, 0),
    ("log10(1000)", 3, 0),
    ("exp(0) + pi - pi", 1, 0),
    ("  24 mm  ", 0.024, 1),
])
def test_expression_values(text, v, L):
    q = evaluate(text, NAMES, 0.001)
    assert q.L == L
    assert q.v == pytest.approx(v, rel=1e-9, abs=1e-15)


@pytest.mark.parametrize("text, unit, v", [
    ("2.5e-05 mm", 1.0, 2.5e-08),        # the doubles' product is 2.5000000000000002e-08
    ("-2.5e-05mm", 1.0, -2.5e-08),
    ("3 in", 0.001, 0.0762),
    ("0.1 ft", 0.001, 0.03048),
    ("1 + 2.5e-05 mm", 1.0, 1.000000025),
    ("2.5e-05", 0.001, 2.5e-08),         # a bare number in a box shown in millimetres
])
def test_a_number_in_a_unit_is_the_double_nearest_its_metres(text, unit, v):
    assert params._as_field(evaluate(text, {}, unit), "length", unit) == v


def test_bare_number_takes_the_box_unit_only_where_it_meets_a_length():
    assert evaluate("10 mm + 2", {}, 0.0254).v == pytest.approx(0.0608)
    assert evaluate("2 * 3", {}, 0.0254).v == 6


def test_parameter_comes_before_unit_and_constant_words():
    assert evaluate("mm + e", {"mm": Q(1, 1), "e": Q(2, 1)}).v == 3


@pytest.mark.parametrize("text, message", [
    ("", "the expression is empty"),
    ("   ", "the expression is empty"),
    ("2 +", "'2 +' is not a valid expression"),
    ("2 e3", "'2 e3' is not a valid expression"),
    ("08 mm", "'08 mm' is not a valid expression"),
    ("2 \u2212 1", "'2 \u2212 1' is not a valid expression"),
    # a NUL (a hand-edited file's "\u0000") is refused by the parser as any other text
    ("1\x00 mm", "'1\x00 mm' is not a valid expression"),
    ("2 < 3", "'2 < 3' uses something an expression cannot have"),
    ("7 // 2", "'7 // 2' uses something an expression cannot have"),
    ("round(2.6, ndigits=1)", "'round(2.6, ndigits=1)' uses something an expression cannot have"),
    ("True", "'True' uses something an expression cannot have"),
    ("__import__('os')", "'__import__('os')' uses something an expression cannot have"),
    ("(1).__class__", "'(1).__class__' uses something an expression cannot have"),
    ("mm.real", "'mm.real' uses something an expression cannot have"),
    ("[1][0]", "'[1][0]' uses something an expression cannot have"),
    ("(lambda: 1)()", "'(lambda: 1)()' uses something an expression cannot have"),
    ("foo", "unknown name 'foo'"),
    ("foo // 2", "unknown name 'foo'"),
    ("foo(bar)", "unknown name 'bar'"),
    ("inch2", "unknown name 'inch2'"),
    ("2 mm + 3 mm^2", params._KINDS),
    ("atan2(1 mm^2, 1 mm)", params._KINDS),
    ("min(1 mm, 1 mm^2)", params._KINDS),
    ("1 / (2 - 2)", "division by zero"),
    ("10 % 0", "division by zero"),
    ("0^-1", "division by zero"),
    ("2^(1 mm)", "a power must be a plain number"),
    ("(2 mm)^0.5", "a length can only be raised to a whole power"),
    ("sqrt(-4)", "the square root of a negative number"),
    ("sqrt(-4 mm^2)", "the square root of a negative number"),
    ("sin(10 mm)", "sin() needs a plain number or an angle"),
    ("sqrt(9 mm)", "sqrt() needs a plain number or an angle"),
    ("asin(2)", "asin() of 2 is not defined"),
    ("log(0)", "log() of 0 is not defined"),
    ("foo(2)", "unknown function 'foo'"),
    ("sin(2, 3)", "unknown function 'sin'"),
    ("min()", "unknown function 'min'"),
])
def test_expression_failures(text, message):
    with pytest.raises(ParameterError) as err:
        evaluate(text, NAMES)
    assert str(err.value) == message
    assert err.value.__cause__ is None


@pytest.mark.parametrize("text", [
    "10**10**10", "exp(1000)", "10^400", "1e200 * 1e200", "9" * 400, "1" * 5000,
    "(-8)^(1/3)", "(" * 300 + "1" + ")" * 300, "-" * 1500 + "1", "+".join(["1"] * 900),
    "(1 mm)^1e300", "sin(" * 150 + "1" + ")" * 150,
])
def test_runaway_input_is_a_parameter_error(text):
    with pytest.raises(ParameterError):
        evaluate(text, {})


@pytest.mark.parametrize("text", ["'1' * 1_000_000", "' ' * 10 + '9' * 300_000 + '+1'"])
def test_a_long_text_is_refused_at_once(text):
    """A hand-edited file's expression of a million digits is refused as too long without
    being rewritten first: the number-before-a-letter pattern tried at every digit of the
    run held the window for many minutes (in a process of its own, which a time limit
    can stop: the pattern holds the interpreter while it runs)."""
    import subprocess
    import sys
    code = ("from qorvane.cad.params import evaluate, ParameterError\n"
            "try:\n    evaluate(%s, {})\nexcept ParameterError as e:\n    print(e)\n" % text)
    root = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    run = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         timeout=60, cwd=root)
    assert run.stdout == "the expression is too long (at most 2000 characters)\n", run.stderr


def test_q_is_immutable_and_names_are_returned_as_they_are():
    h = Q(0.024, 1)
    assert evaluate("h", {"h": h}) is h
    with pytest.raises(AttributeError):
        h.v = 1
    assert (Q("2", 1.0).v, Q("2", 1.0).L) == (2.0, 1)
    import copy
    import pickle
    for c in (copy.deepcopy(h), pickle.loads(pickle.dumps(h))):
        assert (c.v, c.L) == (0.024, 1)


@pytest.mark.parametrize("key, kind", [("depth", "length"), ("u2", "length"), ("csk_angle", "angle"),
                                       ("count", "number"), ("a.depth", "number")])
def test_field_kind(key, kind):
    assert field_kind(key) == kind


def test_as_field():
    assert params._as_field(Q(5), "length", 0.001) == 0.005
    assert params._as_field(Q(5), "length", 0.0254) == pytest.approx(0.127)
    assert params._as_field(Q(30), "angle", 0.001) == 30
    for q in (Q(1e-6, 2), Q(1000, -1)):
        with pytest.raises(ParameterError, match="^the expression gives an area or a volume, not a length$"):
            params._as_field(q, "length", 0.001)
    for kind in ("angle", "number"):
        with pytest.raises(ParameterError, match="^the expression gives a length, not a number or an angle$"):
            params._as_field(Q(0.01, 1), kind, 0.001)


def test_expression_record_readers():
    assert params._unit_of({"text": "1"}) == 0.001
    assert params._unit_of({"text": "1", "unit": "in"}) == 0.0254
    assert params._unit_of({"text": "1", "unit": "deg"}) == 0.001
    assert params._unit_of("height") == 0.001
    assert params._text_of({"text": 5}) == "5"
    assert params._text_of({}) == ""
    assert params._text_of("height") == "height"


@pytest.mark.parametrize("q, unit, shown", [
    (Q(0.024, 1), "mm", "24 mm"), (Q(0.5), "m", "0.5"), (Q(6e-6, 2), "mm", "6 mm²"),
    (Q(1e-6, 3), "cm", "1 cm³"), (Q(0.0254, 1), "in", "1 in"), (Q(30), "mm", "30"),
    (Q(1234567), "mm", "1.23457e+06"), (Q(1000, -1), "mm", "1000"),
    (Q(0.024, 1), "in", "0.944882 in"), (Q(0.1, 2), "m", "0.1 m²"), (Q(0.024, 1), "yd", "24 yd"),
])
def test_format_value(q, unit, shown):
    assert format_value(q, unit) == shown


def _p(*pairs):
    return {"parameters": [{"name": n, "expr": e} for n, e in pairs]}


def test_parameters_in_any_order():
    vals = parameter_values(_p(("wall", "height / 12"), ("height", "24 mm")))
    assert vals["height"].v == pytest.approx(0.024) and vals["wall"].v == pytest.approx(0.002)
    assert list(vals) == ["height", "wall"]


@pytest.mark.parametrize("pairs, order", [
    ((("a", "c"), ("b", "1"), ("c", "1")), ["b", "c", "a"]),
    ((("c", "a"), ("a", "b"), ("b", "1")), ["b", "a", "c"]),
    ((("a", "b + c"), ("c", "d"), ("b", "1"), ("d", "2")), ["b", "d", "c", "a"]),
])
def test_parameters_are_known_in_the_order_of_passes_over_the_list(pairs, order):
    """Each pass takes the list in order; a parameter waiting for a later one of the
    same pass is known in the next pass."""
    assert list(parameter_values(_p(*pairs))) == order


def test_a_long_chain_of_parameters_evaluates_each_few_times(monkeypatch):
    """1000 parameters each using the next: every parameter is evaluated once before
    and once after the one it waits for is known, not once per pass (half a million
    evaluations, minutes for a file of thousands)."""
    n = 1000
    spec = _p(*[("p%d" % i, "p%d + 1" % (i + 1)) for i in range(n - 1)], ("p%d" % (n - 1), "1"))
    calls = []
    real = params.evaluate
    monkeypatch.setattr(params, "evaluate", lambda *a: calls.append(1) or real(*a))
    values = parameter_values(spec)
    assert values["p0"].v == n and len(values) == n
    assert len(calls) <= 2 * n


@pytest.mark.parametrize("spec, message", [
    (_p(("a", "b"), ("b", "a")), "the parameters use each other in a circle: a, b"),
    (_p(("a", "a + 1")), "the parameters use each other in a circle: a"),
    (_p(("a", "b + 1")), "parameter 'a': unknown name 'b'"),
    (_p(("a", "")), "parameter 'a': the expression is empty"),
    (_p(("2x", "1")), "'2x' is not a valid parameter name (letters, digits and _, not starting with a digit)"),
    (_p(("x\n", "1")), "'x\n' is not a valid parameter name (letters, digits and _, not starting with a digit)"),
    ({"parameters": [{"expr": "1"}]},
     "'' is not a valid parameter name (letters, digits and _, not starting with a digit)"),
    (_p(("mm", "1")), "'mm' is a unit, constant or function name; choose another name"),
    (_p(("sqrt", "1")), "'sqrt' is a unit, constant or function name; choose another name"),
    (_p(("h", "1"), ("h", "1")), "two parameters have the same name"),
    (_p(("a", "b"), ("b", "a"), ("1z", "1")),
     "'1z' is not a valid parameter name (letters, digits and _, not starting with a digit)"),
])
def test_parameter_failures(spec, message):
    with pytest.raises(ParameterError) as err:
        parameter_values(spec)
    assert str(err.value) == message


def test_parameter_units_and_empty_lists():
    for spec in ({}, {"parameters": []}, {"parameters": None}):
        assert parameter_values(spec) == {}
    assert parameter_values(_p(("max", "2")))["max"].v == 2
    spec = {"parameters": [{"name": "height", "expr": "24 mm"},
                           {"name": "a", "expr": {"text": "height + 2", "unit": "in"}, "comment": "x"},
                           {"name": "b", "expr": {"text": "height + 2"}}, {"name": "c", "expr": "height + 2"}]}
    vals = parameter_values(spec)
    assert vals["a"].v == pytest.approx(0.024 + 0.0508)
    assert vals["b"].v == pytest.approx(0.026) and vals["c"].v == pytest.approx(0.026)


def _box(expr=None, **params_):
    f = {"name": "Box1", "kind": "box", "params": dict(params_)}
    if expr is not None:
        f["expr"] = expr
    return f


def test_apply_nothing_to_apply_leaves_the_design_alone():
    g = {"features": [{"name": "a", "kind": "box"}]}
    assert apply_parameters(g) == [] and g == {"features": [{"name": "a", "kind": "box"}]}
    g = {"parameters": [{"name": "h", "expr": "1 mm"}], "features": [{"name": "a", "kind": "box"}]}
    assert apply_parameters(g) == [] and g["features"][0]["params"] == {}
    g = {"parameters": [{"name": "a", "expr": "b"}, {"name": "b", "expr": "a"}],
         "features": [{"name": "a", "kind": "box"}]}
    with pytest.raises(ParameterError, match="circle"):
        apply_parameters(g)
    assert "params" not in g["features"][0]


def test_apply_feature_values():
    g = {"parameters": [{"name": "height", "expr": "24 mm"}],
         "features": [_box({"depth": {"text": "height + 2", "unit": "mm"}, "count": "2.5",
                            "n2.count": "3.5", "size.dx": "height", "blank": {"text": " "},
                            "angle": "30 deg"}, blank=7.0)]}
    assert apply_parameters(g) == [(0, "depth"), (0, "count"), (0, "n2.count"), (0, "size.dx"), (0, "angle")]
    p = g["features"][0]["params"]
    assert p["depth"] == pytest.approx(0.026) and p["count"] == 2 and isinstance(p["count"], int)
    assert p["n2"]["count"] == 4 and p["size"]["dx"] == pytest.approx(0.024)
    assert p["blank"] == 7.0 and p["angle"] == 30
    assert apply_parameters(g) == []


def test_apply_errors_name_the_feature_and_keep_earlier_changes():
    g = {"parameters": [{"name": "h", "expr": "24 mm"}],
         "features": [_box({"depth": "h"}), _box({"depth": "2 * h"}),
                      {"kind": "pad", "expr": {"count": "h"}}]}
    with pytest.raises(ValueError) as err:
        apply_parameters(g)
    assert err.value.index == 2 and err.value.__cause__ is None
    assert str(err.value) == "pad: the expression gives a length, not a number or an angle"
    assert g["features"][1]["params"]["depth"] == pytest.approx(0.048)
    g["features"][2] = _box({"depth": "nope"})
    with pytest.raises(ValueError, match="^Box1: unknown name 'nope'$"):
        apply_parameters(g)


def test_an_expression_key_into_a_single_value_names_the_feature():
    # a hand-edited key "depth.x" where "depth" holds a number: TypeError out of the build
    g = {"parameters": [{"name": "h", "expr": "24 mm"}],
         "features": [_box({"depth.x": "h"}, depth=0.01)]}
    with pytest.raises(ValueError) as err:
        apply_parameters(g)
    assert err.value.index == 0
    assert str(err.value) == ("Box1: the expression of 'depth.x' has no value to go to: 'depth' "
                              "holds a single value")


def _sketch_feature():
    sk = sketch.new()
    _, lines = sketch.rectangle(sk, 0, 0, 0.01, 0.01)
    sketch.dimension(sk, "distance", [lines[0]], 0.01)
    return {"name": "Pad1", "kind": "pad", "params": {"sketch": sk}}, sk


def test_apply_sketch_dimensions_solves_once(monkeypatch):
    f, sk = _sketch_feature()
    d = sk["dims"][0]
    d["expr"] = {"text": "w", "unit": "mm"}
    g = {"parameters": [{"name": "w", "expr": "10 mm"}], "features": [f]}
    solved = []
    monkeypatch.setattr(params, "_solve", lambda s: solved.append(s) or {"converged": True})
    assert apply_parameters(g) == [] and solved == []
    g["parameters"][0]["expr"] = "20 mm"
    assert apply_parameters(g) == [(0, "sketch")] and solved == [sk]
    assert d["value"] == pytest.approx(0.02)


def test_apply_sketch_dimension_moves_the_sketch():
    f, sk = _sketch_feature()
    sk["dims"][0]["expr"] = {"text": "w", "unit": "mm"}
    g = {"parameters": [{"name": "w", "expr": "25 mm"}], "features": [f]}
    assert apply_parameters(g) == [(0, "sketch")]
    xs = sorted(p["x"] for p in sk["entities"] if p["type"] == "point")
    assert xs[-1] - xs[0] == pytest.approx(0.025, abs=1e-9)


def test_a_dimension_value_of_another_kind_takes_the_expression(monkeypatch):
    # float() of the hand-edited value escaped the build as Python's ValueError
    f, sk = _sketch_feature()
    sk["dims"][0].update(value="ten", expr="w")
    g = {"parameters": [{"name": "w", "expr": "20 mm"}], "features": [f]}
    monkeypatch.setattr(params, "_solve", lambda s: {"converged": True})
    assert apply_parameters(g) == [(0, "sketch")] and sk["dims"][0]["value"] == pytest.approx(0.02)


def test_apply_sketch_that_cannot_be_solved(monkeypatch):
    f, sk = _sketch_feature()
    sk["dims"][0]["expr"] = "w"
    g = {"parameters": [{"name": "w", "expr": "30 mm"}], "features": [f]}
    monkeypatch.setattr(params, "_solve", lambda s: {"converged": False})
    with pytest.raises(ValueError, match="^Pad1: its sketch cannot take the new dimensions$") as err:
        apply_parameters(g)
    assert err.value.index == 0 and sk["dims"][0]["value"] == pytest.approx(0.03)


def test_sketches_of_a_feature():
    a, b, c, d = {"n": 1}, {"n": 2}, {"n": 3}, {"n": 4}
    f = {"params": {"sketch": a, "path": b, "sections": [c, "x", d]}}
    assert params._sketches(f) == [a, b, c, d]
    assert params._sketches({"params": {"sketch": "S1", "sections": None}}) == []
    assert params._uses_expressions({"features": [{"params": {"sketch": {"dims": [{"expr": {"text": ""}}]}}}]})


def _triangle_feature(base):
    """A pad of a triangle whose base follows the parameter "a" (the other sides 28.3
    and 22.4 mm: a base of 51 mm or more cannot close it)."""
    sk = sketch.new()
    pts, lines = sketch.polyline(sk, [(0, 0), (0.03, 0), (0.01, 0.02)], closed=True)
    sketch.relate(sk, "coincident", pts[0], "O")
    sketch.relate(sk, "horizontal", lines[0])
    dims = [sketch.dimension(sk, "distance", [ln]) for ln in lines]
    dims[0]["expr"] = {"text": "a", "unit": "mm"}
    g = {"parameters": [{"name": "a", "expr": {"text": base, "unit": "mm"}}],
         "features": [{"name": "Pad1", "kind": "extrude", "params": {"sketch": sk, "depth": 0.01}}]}
    return g, sk


def _base(sk):
    xs = [e["x"] for e in sk["entities"] if e["type"] == "point"]
    return max(xs) - min(xs)


def test_a_sketch_that_could_not_take_its_dimension_fails_again_on_the_next_apply():
    # the value stayed written and the next apply (every build) saw no change: the part was
    # built from the drawing as it stood, a 30 mm base under a dimension of 100 mm
    g, sk = _triangle_feature("100")
    for _ in range(2):
        with pytest.raises(ValueError, match="^Pad1: its sketch cannot take the new "
                                             "dimensions$") as err:
            apply_parameters(g)
        assert err.value.index == 0 and _base(sk) == pytest.approx(0.03)
    g["parameters"][0]["expr"]["text"] = "40"
    assert apply_parameters(g) == [(0, "sketch")] and _base(sk) == pytest.approx(0.04)
    assert apply_parameters(g) == []


def test_a_dimension_the_sketch_refuses_is_the_features_error():
    # the solver's own error passed through without the feature: the window built nothing
    # and marked no feature
    g, sk = _triangle_feature("-5")
    with pytest.raises(ValueError, match="^Pad1: a dimension must be greater than zero$") as err:
        apply_parameters(g)
    assert err.value.index == 0 and _base(sk) == pytest.approx(0.03)
