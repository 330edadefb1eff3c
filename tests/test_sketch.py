import doctest
import importlib.util
import math

import numpy as np
import pytest

from qorvane import sketch, sketch_settle
from qorvane.sketch import (add_arc, add_circle, add_line, add_point, add_spline, delete,
                            dimension, entity, new, new_id, relate, users, _drop_point)


def test_docstring_examples_run():
    for mod in (sketch, sketch_settle):
        assert doctest.testmod(mod).failed == 0


def test_module_tables():
    # a fresh copy of the module: the process's own keeps the texts that earlier
    # tests in this process laid out
    spec = importlib.util.find_spec("qorvane.sketch")
    fresh = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(fresh)
    assert fresh._TEXT_CACHE == {}
    assert sketch.__doc__.startswith(
        "Sketches: closed 2D profiles drawn on a plane, the base of extruded and revolved features.")


def _area(loops):
    total = 0.0
    for loop in loops:
        (x, y) = zip(*loop)
        total += 0.5 * sum(x[i - 1] * y[i] - x[i] * y[i - 1] for i in range(len(x)))
    return total


SHAPES = [
    ({"type": "rectangle", "x": 0, "y": 0, "w": 2, "h": 1}, 2.0),
    ({"type": "circle", "xc": 0, "yc": 0, "r": 1}, math.pi),
    ({"type": "polygon", "points": [[0, 0], [1, 0], [0, 1]]}, 0.5),
    ({"type": "regular", "xc": 0, "yc": 0, "r": 1, "n": 6, "angle": 0}, 1.5 * math.sqrt(3)),
    ({"type": "slot", "x1": 0, "y1": 0, "x2": 2, "y2": 0, "r": 0.5}, 2.0 + math.pi / 4),
]


@pytest.mark.parametrize("shape, area", SHAPES)
def test_each_closed_shape_outlines_its_area(shape, area):
    assert abs(_area([sketch.outline(shape)])) == pytest.approx(area, rel=3e-3)


def test_the_listed_shapes_and_primitives_are_the_ones_that_work():
    assert sorted(sketch.TYPES) == sorted(shape["type"] for shape, _ in SHAPES)
    assert all(sketch.is_primitive({"type": t}) for t in ("point", "line", "arc", "spline"))
    assert not any(sketch.is_primitive(shape) for shape, _ in SHAPES)


@pytest.mark.parametrize("font, file", [("sans", "Inter-Regular.otf"), ("sans bold", "Inter-Bold.otf")])
def test_sans_text_is_drawn_in_the_shipped_inter(font, file):
    import os

    from matplotlib.font_manager import FontProperties
    from matplotlib.textpath import TextPath
    path = os.path.join(os.path.dirname(sketch.__file__), "gui", "fonts", file)
    shipped = TextPath((0, 0), "l", size=1.0, prop=FontProperties(fname=path))
    loops = sketch.text_outlines({"type": "text", "text": "l", "height": 1, "font": font})
    assert _area(loops) == pytest.approx(_area([shipped.vertices[:-1]]), rel=1e-6)


# --------------------------------------------------------------------------
# record and ids


def test_new():
    assert new() == {"plane": "XY", "offset": 0.0, "entities": []}
    sk = new("XZ", 2)
    assert list(sk) == ["plane", "offset", "entities"]
    assert sk["offset"] == 2.0 and isinstance(sk["offset"], float)
    assert new("nowhere")["plane"] == "nowhere"
    assert new(offset="1.5")["offset"] == 1.5
    with pytest.raises(ValueError):
        new(offset="high")


def _points(*ids):
    return [{"type": "point", "id": i, "x": 0.0, "y": 0.0} for i in ids]


@pytest.mark.parametrize("sk, prefix, expected", [
    (new(), "P", "P1"),
    ({"entities": _points("P1", "P2", "P3")[::2]}, "P", "P2"),  # P2 deleted: reused
    ({"entities": _points("P1") + [{"type": "line", "id": "L1"}]}, "C", "C1"),
    ({"entities": [], "dims": [{"id": "D1"}, {"id": "D2"}]}, "D", "D3"),
    ({"entities": _points(*[f"P{i}" for i in range(1, 10)])}, "P", "P10"),
    ({"entities": _points("P10")}, "P", "P1"),
    ({}, "L", "L1"),
    ({"entities": None, "dims": None}, "D", "D1"),
    ({"entities": [], "relations": [{"type": "fix", "items": ["P1"], "id": "P1"}]}, "P", "P1"),
])
def test_new_id_takes_the_smallest_free_number(sk, prefix, expected):
    before = repr(sk)
    assert new_id(sk, prefix) == expected
    assert new_id(sk, prefix) == expected
    assert repr(sk) == before


def test_entity_returns_the_record_itself():
    sk = {"entities": [{"type": "point", "id": "P1", "x": 0}, {"type": "line", "id": "P1"}]}
    e = entity(sk, "P1")
    assert e is sk["entities"][0]
    e["x"] = 5.0
    assert sk["entities"][0]["x"] == 5.0


@pytest.mark.parametrize("sk, ident", [(new(), "O"), ({}, "P1"), (new(), "P1")])
def test_entity_missing_id_is_a_key_error(sk, ident):
    with pytest.raises(KeyError) as err:
        entity(sk, ident)
    assert err.value.args == (ident,)


# --------------------------------------------------------------------------
# constructors


def test_entity_constructors_write_exact_records():
    sk = new()
    assert add_point(sk, 0, 0) == "P1"
    assert sk["entities"] == [{"type": "point", "id": "P1", "x": 0.0, "y": 0.0}]
    assert isinstance(sk["entities"][0]["x"], float)
    add_point(sk, 1, 2, construction="yes")
    assert add_line(sk, "P1", "P2") == "L1"
    assert add_line(sk, "P1", "P9", construction=1) == "L2"
    assert add_arc(sk, "P1", "P7", "P8") == "A1"
    assert add_circle(sk, "O", 3) == "C1"
    assert add_spline(sk, ("P1", "P2")) == "S1"
    assert add_spline(sk, ["P2"], closed=1) == "S2"
    e = {r["id"]: r for r in sk["entities"]}
    assert list(e["P2"]) == ["type", "id", "x", "y", "construction"]
    assert e["P2"]["construction"] is True
    assert e["L1"] == {"type": "line", "id": "L1", "p1": "P1", "p2": "P2"}
    assert list(e["L2"])[-1] == "construction" and e["L2"]["p2"] == "P9"
    assert e["A1"] == {"type": "arc", "id": "A1", "c": "P1", "p1": "P7", "p2": "P8"}
    assert e["C1"] == {"type": "circle", "id": "C1", "c": "O", "r": 3.0}
    assert e["S1"] == {"type": "spline", "id": "S1", "pts": ["P1", "P2"], "closed": False}
    assert e["S2"]["closed"] is True
    assert len(sk["entities"]) == 8  # the origin is never added


def test_relate():
    sk = new()
    rec = relate(sk, "horizontal", "L1")
    assert rec == {"type": "horizontal", "items": ["L1"]} and sk["relations"][0] is rec
    assert relate(sk, "unheard-of")["items"] == []
    assert len(sk["relations"]) == 2 and "dims" not in sk
    assert new_id(sk, "D") == "D1"


def test_dimension_measures_or_takes_the_value():
    sk = new()
    sketch.rectangle(sk, 0, 0, 2, 1)
    d1 = dimension(sk, "distance", ["L1"])
    assert d1 == {"id": "D1", "type": "distance", "items": ["L1"], "value": 2.0}
    assert sk["dims"][0] is d1
    d2 = dimension(sk, "distance", ("P1", "P3"), value=7, pos=(1, 2, 3))
    assert d2["id"] == "D2" and d2["value"] == 7.0 and isinstance(d2["value"], float)
    assert d2["pos"] == [1.0, 2.0] and isinstance(d2["pos"][0], float)
    assert sk["entities"][2] == {"type": "point", "id": "P3", "x": 2.0, "y": 1.0}


@pytest.mark.parametrize("kind, items, value, pos, exc, message", [
    ("length", ["L1"], None, None, sketch_settle.SketchError, "unknown dimension 'length'"),
    ("distance", ["L9"], 1.0, None, sketch_settle.SketchError, "'L9' is not in the sketch"),
    ("angle", ["L1"], None, None, sketch_settle.SketchError, "an angle needs two lines"),
    ("radius", ["L1"], 2.0, None, sketch_settle.SketchError, "a radius needs an arc or a circle"),
    ("distance", ["L1"], "long", None, ValueError, "could not convert"),
    ("distance", ["L1"], None, (1,), IndexError, ""),
])
def test_dimension_refused_adds_nothing(kind, items, value, pos, exc, message):
    sk = new()
    sketch.rectangle(sk, 0, 0, 2, 1)
    with pytest.raises(exc, match=message):
        dimension(sk, kind, items, value, pos)
    assert "dims" not in sk
    assert new_id(sk, "D") == "D1"


# --------------------------------------------------------------------------
# shape builders


def _xy(sk, pid):
    e = entity(sk, pid)
    return (e["x"], e["y"])


@pytest.mark.parametrize("closed, n_lines", [(True, 2), (False, 1)])
def test_polyline(closed, n_lines):
    sk = new()
    pids, lids = sketch.polyline(sk, [(0, 0), (1, 0)], closed)
    assert pids == ["P1", "P2"] and len(lids) == n_lines
    assert [(entity(sk, l)["p1"], entity(sk, l)["p2"]) for l in lids] == \
        [("P1", "P2"), ("P2", "P1")][:n_lines]
    assert "relations" not in sk


def test_polyline_edge_cases():
    sk = new()
    assert sketch.polyline(sk, [], closed=False) == ([], [])
    with pytest.raises(IndexError):
        sketch.polyline(sk, [])
    assert sk["entities"] == []
    pids, lids = sketch.polyline(sk, [(0, 0), (1, 0), (1, 1)], construction=True)
    assert all(entity(sk, l)["construction"] for l in lids)
    assert all("construction" not in entity(sk, p) for p in pids)


@pytest.mark.parametrize("w, area_sign", [(2.0, 1), (-2.0, -1)])
def test_rectangle(w, area_sign):
    sk = new()
    pids, lids = sketch.rectangle(sk, 1.0, 1.0, w, 1.0)
    pts = [_xy(sk, p) for p in pids]
    assert pts == [(1.0, 1.0), (1.0 + w, 1.0), (1.0 + w, 2.0), (1.0, 2.0)]
    area = sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(pts, pts[1:] + pts[:1])) / 2
    assert math.copysign(1, area) == area_sign
    assert sk["relations"] == [{"type": t, "items": [l]} for t, l in
                               zip(("horizontal", "vertical", "horizontal", "vertical"), lids)]


@pytest.mark.parametrize("yc, n_entities, centre", [(0.0, 1, "O"), (-0.0, 1, "O"), (1e-12, 2, "P1")])
def test_circle_centre_on_the_origin(yc, n_entities, centre):
    sk = new()
    cid = sketch.circle(sk, 0, yc, 2, construction=True)
    assert len(sk["entities"]) == n_entities
    assert entity(sk, cid)["c"] == centre and entity(sk, cid)["construction"] is True


def test_slot():
    sk = new()
    pids, ents = sketch.slot(sk, 0, 0, 2, 0, 0.5)
    assert [_xy(sk, p) for p in pids] == [(0, 0), (2, 0), (0, -0.5), (2, -0.5), (2, 0.5), (0, 0.5)]
    a, b, s0, s1, s2, s3 = pids
    assert [entity(sk, e)["type"] for e in ents] == ["line", "arc", "line", "arc"]
    assert entity(sk, ents[1]) == {"type": "arc", "id": "A1", "c": b, "p1": s1, "p2": s2}
    assert entity(sk, ents[3]) == {"type": "arc", "id": "A2", "c": a, "p1": s3, "p2": s0}
    assert [r["type"] for r in sk["relations"]] == ["tangent"] * 4 + ["equal"]
    assert sk["relations"][0]["items"] == [ents[0], ents[3]]
    assert sk["relations"][4]["items"] == [ents[3], ents[1]]
    st = sketch_settle.solve(sk)
    assert st["converged"] and st["redundant"] == []


def test_slot_with_one_centre_is_refused():
    sk = new()
    with pytest.raises(ValueError, match="a slot needs two different end centres"):
        sketch.slot(sk, 1, 1, 1, 1, 0.5)
    assert sk["entities"] == []


@pytest.mark.parametrize("angle, first", [(90.0, (0.0, 1.0)), (0.0, (1.0, 0.0))])
def test_regular_polygon(angle, first):
    sk = new()
    pids, lids = sketch.regular_polygon(sk, 0, 0, 1, 4, angle)
    assert sk["entities"][0] == {"type": "circle", "id": "C1", "c": "O", "r": 1.0,
                                 "construction": True}
    assert _xy(sk, pids[0]) == pytest.approx(first, abs=1e-15)
    if angle == 90.0:
        expected = [(0, 1), (-1, 0), (0, -1), (1, 0)]
        assert [_xy(sk, p) for p in pids] == [pytest.approx(p, abs=1e-15) for p in expected]
    kinds = [r["type"] for r in sk["relations"]]
    assert kinds == ["coincident"] * 4 + ["equal"] * 3
    assert sk["relations"][4]["items"] == [lids[0], lids[1]]


@pytest.mark.parametrize("n", [2.5, 0, 2, -4, 1001, float("inf"), float("nan"), "6", None])
def test_regular_polygon_refuses_a_count_before_any_work(n):
    """A billion sides ran the process out of memory; 0 and 2.5 failed with Python's own
    errors after the centre and the circle were added."""
    sk = new()
    with pytest.raises(ValueError) as err:
        sketch.regular_polygon(sk, 1, 1, 1, n)
    assert str(err.value) == ("a regular polygon needs a whole number of sides from 3 to 1000, "
                              "not " + repr(n))
    assert sk == new()


@pytest.mark.parametrize("n", [3, 1000, 7.0, np.int64(5)])
def test_regular_polygon_takes_whole_counts_up_to_the_tools_limit(n):
    sk = new()
    pids, lids = sketch.regular_polygon(sk, 0, 0, 1, n)
    assert len(pids) == len(lids) == int(n)


# --------------------------------------------------------------------------
# users and deletion


def _auto(sk, x, y):
    pid = add_point(sk, x, y)
    entity(sk, pid)["_auto"] = True
    return pid


def test_delete_takes_auto_points_and_what_names_them():
    sk = new()
    a, b = _auto(sk, 0, 0), _auto(sk, 1, 0)
    keep = add_point(sk, 5, 5)
    ln = add_line(sk, a, b)
    relate(sk, "horizontal", ln)
    relate(sk, "coincident", a, keep)
    dimension(sk, "distance", [b, keep])
    dimension(sk, "distance", ["O", keep])
    delete(sk, [ln])
    assert [e["id"] for e in sk["entities"]] == [keep]
    assert sk["relations"] == [] and [d["items"] for d in sk["dims"]] == [["O", keep]]


def test_delete_keeps_shared_and_plain_points():
    sk = new()
    a, c = _auto(sk, 0, 0), _auto(sk, 1, 1)
    plain = add_point(sk, 2, 0)
    l1 = add_line(sk, a, c)
    l2 = add_line(sk, c, plain)
    relate(sk, "perpendicular", l1, l2)
    r_kept = relate(sk, "horizontal", l2)
    r_point = relate(sk, "fix", c)
    r_plain = relate(sk, "fix", plain)
    delete(sk, [l1])
    assert [e["id"] for e in sk["entities"]] == [c, plain, l2]
    assert sk["relations"] == [r_kept, r_point, r_plain]
    delete(sk, [l2])  # plain stays although nothing uses it; c goes
    assert [e["id"] for e in sk["entities"]] == [plain]
    assert sk["relations"] == [r_plain]


def test_delete_spreads_from_a_point():
    sk = new()
    p, q, r = add_point(sk, 0, 0), _auto(sk, 1, 0), _auto(sk, 0, 1)
    ln = add_line(sk, p, q)
    arc = add_arc(sk, p, q, r)
    cir = add_circle(sk, p, 1)
    spl = add_spline(sk, [r, p])
    other = add_point(sk, 3, 3)
    fix = relate(sk, "fix", other)
    delete(sk, (p, p))
    assert [e["id"] for e in sk["entities"]] == [other]
    assert sk["relations"] == [fix]
    assert ln and arc and cir and spl


def test_delete_with_nothing_named():
    sk = {"entities": [{"type": "point", "id": "P1", "x": 0, "y": 0, "_auto": True},
                       {"type": "point", "id": "P2", "x": 0, "y": 0}],
          "dims": [{"id": "D1", "type": "distance", "items": ["P1", "P2"], "value": 0.0}]}
    delete(sk, set())
    assert [e["id"] for e in sk["entities"]] == ["P2"]
    assert sk["relations"] == [] and sk["dims"] == []


def test_delete_dimension_id_and_origin():
    sk = new()
    p = add_point(sk, 1, 0)
    ln = add_line(sk, "O", p)
    d = dimension(sk, "distance", [ln])
    delete(sk, [d["id"]])
    assert sk["dims"] == [d] and sk["relations"] == []
    delete(sk, ["O"])
    assert [e["id"] for e in sk["entities"]] == [p] and sk["dims"] == []


def test_delete_missing_items_fails_after_entities_were_rewritten():
    sk = new()
    add_point(sk, 0, 0)
    sk["relations"] = [{"type": "fix"}]
    old = sk["entities"]
    with pytest.raises(KeyError, match="items"):
        delete(sk, ["P1"])
    assert sk["entities"] == [] and old != []  # entities rewritten before the failure


def test_users():
    sk = new()
    p = add_point(sk, 0, 0)
    ln = add_line(sk, p, p)
    spl = add_spline(sk, [p])
    cir = add_circle(sk, p, 1)
    assert [e["id"] for e in users(sk, p)] == [ln, spl, cir]
    assert users(sk, "P9") == [] and users({}, p) == []


def test_drop_point():
    sk = new()
    p, q = add_point(sk, 0, 0), add_point(sk, 1, 0)
    add_arc(sk, p, q, q)
    relate(sk, "fix", p)
    before = repr(sk)
    _drop_point(sk, p)
    assert repr(sk) == before
    s = add_point(sk, 2, 2)
    relate(sk, "coincident", s, q)
    dimension(sk, "distance", [s, "O"])
    relate(sk, "horizontal", "O", q)
    _drop_point(sk, s)
    assert s not in [e["id"] for e in sk["entities"]]
    assert [r["type"] for r in sk["relations"]] == ["fix", "horizontal"] and sk["dims"] == []
    _drop_point(sk, "O")
    assert [r["type"] for r in sk["relations"]] == ["fix"]
    assert len(sk["entities"]) == 3
