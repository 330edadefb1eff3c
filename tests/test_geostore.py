"""The geometry specification model: kind tables, names, frames, references, boxes, holes,
revolves, checks, copies, queries, body box, body names, hooks (no Gmsh run)."""

import math
import re

import numpy as np
import pytest

from qorvane import geostore as G
from qorvane import sketch


def sk_rect(x=0.0, y=0.0, w=0.1, h=0.05, plane="XY", **extra):
    s = sketch.new(plane)
    sketch.rectangle(s, x, y, w, h)
    s.update(extra)
    return s


def sk_points(*pts, plane="XY"):
    s = sketch.new(plane)
    for x, y in pts:
        sketch.add_point(s, x, y)
    return s


def box(name="Box 1", op="add", **p):
    q = dict(x=0, y=0, z=0, dx=1, dy=1, dz=1)
    q.update(p)
    return {"name": name, "kind": "box", "op": op, "params": q}


# ---- record ---------------------------------------------------------------------------------

ONLY_2D = ["disk", "ellipse", "polygon", "rectangle", "sketch"]
ONLY_3D = ["axis", "box", "chamfer", "coil", "combine", "cone", "cylinder", "draft", "extrude",
           "fillet", "hole", "loft", "move", "plane", "revolve", "rib", "shell", "sphere",
           "split", "stl", "sweep", "thread", "torus"]
EVERY_KIND = sorted(ONLY_2D + ONLY_3D + ["cad", "mirror", "naca", "pattern_circular",
                                         "pattern_linear"])
MAKE_NO_MATERIAL = ["axis", "chamfer", "combine", "draft", "fillet", "hole", "mirror", "move",
                    "pattern_circular", "pattern_linear", "plane", "shell", "split", "thread"]


def _refusal(dim, *features):
    g = G.empty(dim)
    g["features"] = list(features)
    try:
        G.geometry_from_spec(g, dim)
    except ValueError as e:
        return str(e)
    return ""


@pytest.mark.parametrize("dim, refused", [(2, ONLY_3D), (3, ONLY_2D)])
def test_a_model_refuses_the_kinds_of_the_other_dimension(dim, refused):
    base = ({"name": "B", "kind": "sketch", "op": "add", "params": {"sketch": sk_rect()}}
            if dim == 2 else box("B"))
    got = [kind for kind in EVERY_KIND
           if f"cannot be used in a {dim}D model" in _refusal(
               dim, base, {"name": "X", "kind": kind, "op": "add",
                           "params": {"sketch": sk_rect(), "path": sk_rect()}})]
    assert got == refused


def test_a_geometry_of_what_makes_no_material_alone_is_refused():
    alone = [kind for kind in EVERY_KIND
             if _refusal(3, {"name": "X", "kind": kind, "op": "add",
                             "params": {"sketch": sk_rect()}})
             == "add at least one shape with the operation 'add'"]
    assert alone == MAKE_NO_MATERIAL


def test_tables_and_empty():
    a, b = G.empty(3), G.empty(3)
    assert a["extrude"] == {"on": False, "depth": 0.1, "layers": 0}
    assert G.empty(2)["extrude"]["depth"] == 0.0 and G.empty(3.0)["extrude"]["depth"] == 0.1
    assert a["features"] is not b["features"]
    assert not {"rollback", "parameters", "didari", "up"} & set(G.empty(2))
    assert G._f({"x": 1, "y": "2.5"}, "x", "y") == [1.0, 2.5] and G._f({}) == []
    with pytest.raises(KeyError):
        G._f({"x": 1}, "r")


@pytest.mark.parametrize("rollback, expect", [
    (None, [0, 1, 2, 3, 4]), (0, []), (-2, []), (9, [0, 1, 2, 3, 4]), (2.7, [0, 1])])
def test_active_features_rollback(rollback, expect):
    g = {"features": [box(str(i)) for i in range(5)], "rollback": rollback}
    assert [i for i, _ in G.active_features(g)] == expect


def test_active_features_suppressed_keep_indices():
    feats = [box(str(i)) for i in range(4)]
    feats[1]["suppressed"] = True
    feats[2]["suppressed"] = False
    got = G.active_features({"features": feats, "rollback": 3})
    assert [(i, f["name"]) for i, f in got] == [(0, "0"), (2, "2")]
    assert got[0][1] is feats[0] and G.active_features({}) == []


def _picked(edges, **feature):
    box = {"kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1, "dz": 1}}
    return {"features": [box, dict({"kind": "fillet", "name": "round",
                                    "params": {"radius": 0.1, "edges": edges}}, **feature)]}


@pytest.mark.parametrize("g, problems", [
    (_picked([[0, 0, 0, 1, 1, 1], {"box": [0, 0, 0, 1, 1, 1]}]), []),
    (_picked(3), ["round: the picked edges are not a list of picks"]),
    (_picked([[0, 0, 0, 1, 1]]), ["round: a picked edge or face has no box"]),
    (_picked([{"at": [0, 0, 0]}]), ["round: a picked edge or face has no box"]),
    (_picked([["a"] * 6]), ["'round' is missing a value or holds one that is not a number "
                            "(could not convert string to float: 'a')"]),
    # a pick by name is found by its name first: its box is the build's to read
    (_picked([{"name": "edge_7", "box": None}]), []),
    # features the build does not take
    (_picked(3, suppressed=True), []),
    (dict(_picked(3), rollback=1), []),
    # a feature the build cannot read at all is named by the reader of entries
    ({"features": [{"params": {"edges": 3}}]}, []),
], ids=["boxes", "not a list", "five numbers", "record without box", "text in box",
        "by name", "suppressed", "rolled back", "no kind"])
def test_pick_problems(g, problems):
    assert G.pick_problems(g) == problems


def test_feature_error():
    e = G.FeatureError(4, "the hole depth must be greater than zero")
    assert str(e) == "the hole depth must be greater than zero" and e.index == 4
    with pytest.raises(ValueError):
        raise e


# ---- names and points -----------------------------------------------------------------------

@pytest.mark.parametrize("text, safe", [
    ("Inlet Face", "inlet_face"), ("  Top-Wall (2) ", "top_wall_2"), ("Wand_rechts", "wand_rechts"),
    ("Öl/Einlass", "l_einlass"), ("", "shape"), ("   ", "shape"), ("***", "shape"),
    ("__", "shape"), (3, "3"), ("a__b", "a__b"), ("a - b", "a_b"), ("Slot 1", "slot_1")])
def test_safe_name(text, safe):
    assert G.safe_name(text) == safe


@pytest.mark.parametrize("text", ["0 0; 1 0; 1 1", "0 0, 1 0, 1 1", "0 0;1 0;1 1;",
                                  "0 0,, 1 0 ; 1 1"])
def test_parse_points(text):
    assert G.parse_points(text) == [(0.0, 0.0), (1.0, 0.0), (1.0, 1.0)]


@pytest.mark.parametrize("text, message", [
    ("0 0; 1; 1 1", "polygon point '1' needs two numbers: x y"),
    ("0,0; 1,0; 1,1", "polygon point '0' needs two numbers: x y"),
    ("0 0; 1 2 3; 1 1", "polygon point '1 2 3' needs two numbers: x y"),
    ("0 0; 1 1", "a polygon needs at least three points"),
    ("", "a polygon needs at least three points"),
    # a word a typed field reads as no number, or no finite one, is no coordinate
    ("0 0; a 1; 1 1", "polygon point 'a 1' needs two numbers: x y"),
    ("0 0; nan 0; 1 1", "polygon point 'nan 0' needs two numbers: x y"),
    ("0 0; 1 -inf; 1 1", "polygon point '1 -inf' needs two numbers: x y"),
    ("0 0; 1e400 0; 1 1", "polygon point '1e400 0' needs two numbers: x y"),
    ("0 0; \u0661 0; 1 1", "polygon point '\u0661 0' needs two numbers: x y")])
def test_parse_points_refused(text, message):
    with pytest.raises(ValueError) as e:
        G.parse_points(text)
    assert str(e.value) == message


def test_parse_points_numbers():
    assert G.parse_points("0 0; 1e-3 0; 0 2.5E-3")[2] == (0.0, 0.0025)


# ---- planes and references ------------------------------------------------------------------

def plane(name, **q):
    return {"name": name, "kind": "plane", "op": "ref", "params": q}


@pytest.mark.parametrize("q, origin, u, v, n", [
    ({}, (0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)),
    ({"how": "offset", "base": "XY", "distance": 0.01}, (0, 0, 0.01), (1, 0, 0), (0, 1, 0), (0, 0, 1)),
    ({"how": "angle", "base": "XY", "axis": "u", "angle": 90}, (0, 0, 0), (1, 0, 0), (0, 0, 1),
     (0, -1, 0)),
    ({"how": "angle", "base": "XY", "axis": "w", "angle": 90}, (0, 0, 0), (0, 0, -1), (0, 1, 0),
     (1, 0, 0)),
    ({"how": "points", "p1": [0, 0, 0], "p2": [1, 0, 0], "p3": [0, 1, 0]}, (0, 0, 0), (1, 0, 0),
     (0, 1, 0), (0, 0, 1))])
def test_plane_frames(q, origin, u, v, n):
    fr = G.plane_frame([plane("P1", **q)], "P1")
    for key, want in zip(("origin", "u", "v", "n"), (origin, u, v, n)):
        assert np.allclose(fr[key], want, atol=1e-15), key


@pytest.mark.parametrize("call, message", [
    (lambda: G.base_frame("xy"), "unknown plane 'xy'"),
    (lambda: G.plane_frame([box(), plane("P1")], "P1", 1), "the plane 'P1' is not defined before it is used"),
    (lambda: G.plane_frame([plane("P1", how="angle", base="P2"), plane("P2")], "P1"),
     "the plane 'P2' is not defined before it is used"),
    (lambda: G.plane_frame([plane("P", how="points", p1=[0, 0, 0], p2=[0, 0, 0], p3=[0, 1, 0])], "P"),
     "plane 'P': the three points must not lie on one line"),
    (lambda: G.plane_frame([plane("P", how="points", p1=[0, 0, 0], p2=[1, 0, 0], p3=[5, 1e-16, 0])], "P"),
     "plane 'P': the three points must not lie on one line"),
    (lambda: G.plane_frame([plane("P", how="tangent")], "P"), "plane 'P': unknown way 'tangent'")])
def test_plane_errors(call, message):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value) == message


def test_principal_names_win_and_xz_normal():
    assert G.plane_frame([plane("XY", distance=5)], "XY")["origin"] == [0.0, 0.0, 0.0]
    assert G.plane_frame([], "XZ", 0)["n"] == [0.0, 1.0, 0.0]
    p = plane("P1", distance=1)
    p["suppressed"] = True
    assert G.plane_frame([p], "P1")["origin"] == [0, 0, 1]


def test_sketches_of():
    prof, path = sk_rect(), sk_rect()
    assert G.sketches_of({"kind": "sweep", "params": {"sketch": prof, "path": path}})[0] is prof
    assert G.sketches_of({"kind": "loft", "params": {}}) == [] and G.sketches_of(box()) == []


def test_resolve_references():
    on_p = sk_rect(plane="P1", offset=0.005)
    back = sk_rect(frame=G.base_frame("YZ"))
    g = {"features": [plane("P1", distance=0.02),
                      {"name": "E", "kind": "extrude", "params": {"sketch": on_p, "depth": 1}},
                      {"name": "F", "kind": "extrude", "params": {"sketch": back, "depth": 1}},
                      {"name": "A", "kind": "axis", "params": {"p1": [1, 2, 3], "p2": [1, 2, 5]}},
                      {"name": "C", "kind": "pattern_circular", "params": {"axis_ref": "A", "x": 9}}]}
    G.resolve_references(g)
    assert on_p["frame"]["origin"] == [0, 0, 0.02] and on_p["offset"] == 0.005
    assert "frame" not in back
    q = g["features"][4]["params"]
    assert [q[k] for k in ("x", "y", "z", "ax", "ay", "az")] == [1, 2, 3, 0, 0, 2]
    g["features"][0]["params"]["distance"] = 0.04
    G.resolve_references(g)
    assert on_p["frame"]["origin"] == [0, 0, 0.04]
    before = repr(g)
    G.resolve_references(g)
    assert repr(g) == before


@pytest.mark.parametrize("feats, message", [
    ([{"name": "E", "kind": "extrude", "params": {"sketch": sk_rect(plane="P1")}}, plane("P1")],
     "the plane 'P1' is not defined before it is used"),
    ([{"name": "C", "kind": "pattern_circular", "params": {"axis_ref": "A"}},
      {"name": "A", "kind": "axis", "params": {"p1": [0, 0, 0], "p2": [0, 0, 1]}}],
     "pattern 'C': the axis 'A' is not defined before it"),
    ([{"name": "A", "kind": "axis", "params": {"p1": [0, 0, 0], "p2": [0, 0, 0]}},
      {"name": "C", "kind": "pattern_circular", "params": {"axis_ref": "A"}}],
     "axis 'A': the two points coincide"),
    ([{"name": "E", "kind": "extrude", "params": {}}], "'E' is missing the value 'sketch'")])
def test_resolve_references_errors(feats, message):
    with pytest.raises(ValueError) as e:
        G.resolve_references({"features": feats})
    assert str(e.value) == message


# ---- rotations and revolves ----------------------------------------------------------------

def test_rotations():
    x = np.array([[1.0, 0.0, 0.0]])
    y = G._rotate_points(x, (0, 0, 0), (1, 1, 1), math.radians(120))
    z = G._rotate_points(y, (0, 0, 0), (1, 1, 1), math.radians(120))
    assert np.allclose(y, [[0, 1, 0]], atol=1e-15) and np.allclose(z, [[0, 0, 1]], atol=1e-15)
    assert np.allclose(G._rotate_points(z, (0, 0, 0), (1, 1, 1), math.radians(120)), x, atol=1e-15)
    P = np.array([[0.3, -1.2, 2.5], [1, 2, 3]])
    Q = P
    for _ in range(4):
        Q = G._rotate_points(Q, (0.5, 0, 1), (0, 0, 2), math.pi / 2)
    assert np.abs(Q - P).max() <= 1e-15 * 8
    assert np.allclose(G._rotate_points(x, (0, 0, 0), (0, 0, 2), math.pi / 2), [[0, 1, 0]])


def revolve_q(**q):
    r = {"sketch": sk_rect(0.1, 0, 0.05, 0.2)}
    r.update(q)
    return r


@pytest.mark.parametrize("q, a, d", [
    ({}, (0, 0), (0, 1)), ({"axis": "u"}, (0, 0), (1, 0)),
    ({"axis": "custom", "u1": 0, "v1": 0, "u2": 0, "v2": 2}, (0, 0), (0, 1))])
def test_revolve_axis(q, a, d):
    got = G.revolve_axis(revolve_q(**q))
    assert np.allclose(got[0], a) and np.allclose(got[1], d)


def test_revolve_box_and_checks():
    lo, hi = G._revolve_bbox(revolve_q())
    assert np.allclose(lo, [-0.15, 0, -0.15], atol=1e-3) and np.allclose(hi, [0.15, 0.2, 0.15], atol=1e-3)
    lo, hi = G._revolve_bbox(revolve_q(angle=0))
    assert np.allclose(lo, [0.1, 0, 0]) and np.allclose(hi, [0.15, 0.2, 0])
    G.check_revolve(revolve_q(angle=360))


@pytest.mark.parametrize("q, message", [
    (revolve_q(axis="U"), "'u1'"),
    ({"sketch": sk_rect(-0.1, 0, 0.2, 0.1), "angle": 400},
     "the profile crosses the axis of revolution; move it to one side of the axis"),
    (revolve_q(angle=0), "the angle of revolution must be more than 0 and at most 360 degrees"),
    (revolve_q(angle=360.0001), "the angle of revolution must be more than 0 and at most 360 degrees"),
    (revolve_q(axis="c", u1=1, v1=1, u2=1, v2=1), "the two points of the axis coincide")])
def test_revolve_check_errors(q, message):
    with pytest.raises((ValueError, KeyError)) as e:
        G.check_revolve(q)
    assert message in str(e.value)


def test_revolve_tolerance():
    s = sketch.new()
    sketch.polyline(s, [(-2e-9, 0), (1, 0), (1, 1), (0, 1)])
    with pytest.raises(ValueError):
        G.check_revolve({"sketch": s})
    s = sketch.new()
    sketch.polyline(s, [(-0.5e-9, 0), (1, 0), (1, 1), (0, 1)])
    G.check_revolve({"sketch": s})


# ---- extrusion, sweep, rib -------------------------------------------------------------------

@pytest.mark.parametrize("q, through, lo_z, hi_z", [
    ({"depth": 0.02}, 0, 0, 0.02), ({"depth": 0.02, "reverse": True}, 0, -0.02, 0),
    ({"depth": 0.02, "mode": "mid", "reverse": True}, 0, -0.01, 0.01),
    ({"mode": "through"}, 0.5, -0.5, 0.5), ({"mode": "through"}, 0, 0, 0),
    ({"depth": 0.02, "mode": "Mid"}, 0, 0, 0.02)])
def test_extrude_bbox(q, through, lo_z, hi_z):
    q = dict(q, sketch=sk_rect())
    lo, hi = G._extrude_bbox(q, through)
    assert np.allclose(lo, [0, 0, lo_z]) and np.allclose(hi, [0.1, 0.05, hi_z])


@pytest.mark.parametrize("q, through, message", [
    ({"mode": "through"}, 0, "'through all' needs a body to cut through"),
    ({"mode": "through"}, -1, "'through all' needs a body to cut through"),
    ({}, 0, "the extrusion depth must be greater than zero"),
    ({"depth": None, "mode": "mid"}, 0, "the extrusion depth must be greater than zero"),
    ({"depth": -1, "mode": "odd"}, 0, "the extrusion depth must be greater than zero"),
    ({"depth": float("nan")}, 0, "the extrusion depth must be greater than zero")])
def test_extrude_span_errors(q, through, message):
    with pytest.raises(ValueError) as e:
        G._extrude_span(q, through)
    assert str(e.value) == message


def test_tilted_sweep_rib_boxes():
    s = sketch.new()
    sketch.add_line(s, sketch.add_point(s, 0, 0), sketch.add_point(s, 0.1, 0))
    fr = {"origin": [0, 0, 0], "u": [1, 0, 0], "v": [0, 0.8, -0.6], "n": [0, 0.6, 0.8]}
    s["frame"] = fr
    lo, hi = G._extrude_bbox({"sketch": s, "depth": 1})
    assert np.allclose(lo, [0, 0, 0]) and np.allclose(hi, [0.1, 0.6, 0.8])
    line = sketch.new()
    sketch.add_line(line, sketch.add_point(line, 0, 0), sketch.add_point(line, 0.1, 0))
    lo, hi = G._rib_bbox({"sketch": line, "thickness": 0.002, "depth": 0.01})
    assert np.allclose(lo, [-0.002, -0.002, -0.002]) and np.allclose(hi, [0.102, 0.002, 0.012])
    lo, hi = G._rib_bbox({"sketch": line, "thickness": 0.002, "depth": 0.01, "reverse": 1})
    assert lo[2] == pytest.approx(-0.012) and hi[2] == pytest.approx(0.002)
    path = sketch.new("XZ")
    sketch.add_line(path, sketch.add_point(path, 0, 0), sketch.add_point(path, 0, 1))
    lo, hi = G._sweep_bbox({"sketch": sk_rect(0, 0, 0.03, 0.04), "path": path})
    assert np.allclose(lo, [-0.05, -0.05, -0.05]) and np.allclose(hi, [0.05, 0.05, 1.05])


# ---- holes ----------------------------------------------------------------------------------

@pytest.mark.parametrize("size, fine, medium, coarse, pitch", [
    ("M6", 6.4, 6.6, 7.0, 1.0), ("M8", 8.4, 9, 10, 1.25), ("M10", 10.5, 11, 12, 1.5),
    ("M12", 13, 13.5, 14.5, 1.75), ("M16", 17, 17.5, 18.5, 2.0), ("M20", 21, 22, 24, 2.5)])
def test_hole_table_iso(size, fine, medium, coarse, pitch):
    got = [G.hole_dims({"size": size, "fit": fit, "end": "through"})["d"]
           for fit in ("close", "normal", "loose")]
    assert got == pytest.approx([fine * 1e-3, medium * 1e-3, coarse * 1e-3])
    assert G.hole_dims({"size": size, "end": "through"})["pitch"] == pytest.approx(pitch * 1e-3)


def test_hole_dims_defaults_and_custom():
    d = G.hole_dims({"sketch": {}, "depth": 0.01})
    assert list(d) == ["d", "thread_d", "pitch", "cbore_d", "cbore_depth", "csk_d", "csk_angle", "depth"]
    assert [d[k] for k in d] == pytest.approx([0.0066, 0.006, 0.001, 0.011, 0.006, 0.01344, 90, 0.01])
    assert "depth" not in G.hole_dims({"end": "through"})
    assert G.hole_dims({"size": "M10", "type": "tapped", "fit": "loose", "end": "x"})["d"] == pytest.approx(0.0085)
    c = G.hole_dims({"size": "custom", "diameter": 0.005, "end": "through"})
    assert c == pytest.approx({"d": 0.005, "cbore_d": 0.009, "cbore_depth": 0.005, "csk_d": 0.01,
                               "csk_angle": 90.0})
    assert G.hole_dims({"type": "cbore", "cbore_d": 0.012, "end": "t"})["cbore_d"] == 0.012


@pytest.mark.parametrize("q, message", [
    ({"depth": 0}, "the hole depth must be greater than zero"),
    ({"depth": -1}, "the hole depth must be greater than zero"),
    ({"size": "custom", "end": "t"}, "give the hole diameter"),
    ({"type": "Simple"}, "unknown hole type 'Simple'"), ({"type": ""}, "unknown hole type ''"),
    ({"type": "counterbore"}, "unknown hole type 'counterbore'"),
    ({"size": "M7"}, "unknown hole size 'M7'"), ({"size": "m6"}, "unknown hole size 'm6'"),
    ({"size": "M10", "type": "tapped", "fit": "tight"}, "the fit must be close, normal or loose"),
    ({"type": "cbore", "cbore_d": 0.006, "end": "t"}, "the counterbore must be wider than the hole"),
    ({"type": "csk", "csk_d": 0.006, "end": "t"}, "the countersink must be wider than the hole")])
def test_hole_dims_errors(q, message):
    with pytest.raises(ValueError) as e:
        G.hole_dims(q)
    assert str(e.value) == message


def test_hole_points_axis_box():
    s = sk_points((0, 0))
    sketch.add_point(s, 1, 1, construction=True)
    q = {"sketch": s, "depth": 0.01}
    assert len(G.hole_points(q)) == 1
    assert np.allclose(G._hole_axis(q), [0, 0, -1]) and np.allclose(G._hole_axis(dict(q, reverse=1)), [0, 0, 1])
    lo, hi = G._hole_bbox(q)
    assert np.allclose(lo, [-0.0033, -0.0033, -0.0133]) and np.allclose(hi, [0.0033, 0.0033, 0.0033])
    assert G._hole_bbox(dict(q, type="cbore"))[1][0] == pytest.approx(0.0055)
    lo, hi = G._hole_bbox(dict(q, end="through"))
    assert lo[2] == pytest.approx(-0.0033)
    assert G._hole_bbox(dict(q, end="through"), through=0.5)[0][2] == pytest.approx(-0.5033)
    only = sketch.new()
    sketch.add_point(only, 0, 0, construction=True)
    with pytest.raises(ValueError, match="place at least one hole"):
        G.hole_points({"sketch": only})


# ---- feature boxes --------------------------------------------------------------------------

@pytest.mark.parametrize("kind, p, lo, hi", [
    ("rectangle", {"x": 1, "y": 2, "width": 3, "height": 4}, (1, 2, 0), (4, 6, 0)),
    ("rectangle", {"x": 1, "y": 2, "width": -3, "height": 4}, (1, 2, 0), (-2, 6, 0)),
    ("disk", {"xc": 0, "yc": 0, "r": 0.5}, (-0.5, -0.5, 0), (0.5, 0.5, 0)),
    ("ellipse", {"xc": 0, "yc": 0, "rx": 2, "ry": 1}, (-2, -1, 0), (2, 1, 0)),
    ("polygon", {"points": "0 0; 1 0; 0.5 2"}, (0, 0, 0), (1, 2, 0)),
    ("cylinder", {"x": 0, "y": 0, "z": 0, "ax": 0, "ay": 0, "az": 2, "r": 0.5}, (-0.5, -0.5, 0), (0.5, 0.5, 2)),
    ("cylinder", {"x": 0, "y": 0, "z": 0, "ax": 3, "ay": 4, "az": 0, "r": 1}, (-0.8, -0.6, -1), (3.8, 4.6, 1)),
    ("cylinder", {"x": 1, "y": 2, "z": 3, "ax": 0, "ay": 0, "az": 0, "r": 0.5}, (0.5, 1.5, 2.5), (1.5, 2.5, 3.5)),
    ("cylinder", {"x": 0, "y": 0, "z": 0, "ax": 0, "ay": 0, "az": 1, "r": None}, (0, 0, 0), (0, 0, 1)),
    ("cone", {"x": 0, "y": 0, "z": 0, "ax": 0, "ay": 0, "az": 1, "r1": 2, "r2": 1}, (-2, -2, 0), (2, 2, 1)),
    ("torus", {"xc": 0, "yc": 0, "zc": 0, "r1": 3, "r2": 1}, (-4, -4, -1), (4, 4, 1)),
    ("coil", {"frame": {"origin": [0, 0, 0], "u": [1, 0, 0], "v": [0, 1, 0], "n": [0, 0, 1]},
              "radius": 0.01, "section": 0.002, "pitch": 0.005, "turns": 4},
     (-0.014, -0.014, -0.002), (0.014, 0.014, 0.022)),
    ("coil", {"radius": 0.01, "section": 0.002, "pitch": 0.005, "turns": 4, "reverse": True},
     (-0.014, -0.014, -0.022), (0.014, 0.014, 0.002)),
    ("coil", {}, (0, 0, 0), (0, 0, 0)),
    ("cad", {"bbox": [0, 0, 0, 1, 2, 3], "file": "/nowhere.step"}, (0, 0, 0), (1, 2, 3))])
def test_feature_bbox(kind, p, lo, hi):
    got = G.feature_bbox({"name": "F", "kind": kind, "params": p}, 3)
    assert np.allclose(got[0], lo) and np.allclose(got[1], hi)


def test_feature_bbox_naca_and_loft():
    f = {"name": "N", "kind": "naca", "params": {"code": "0012", "chord": 1.0, "x": 0, "y": 0, "span": 1}}
    lo2, hi2 = G.feature_bbox(f, 2)
    lo3, hi3 = G.feature_bbox(f, 3)
    assert lo2[2] == hi2[2] == 0 and hi3[1] - lo3[1] == pytest.approx(1.0)
    assert f["kind"] == "naca"
    s = sk_rect()
    assert np.allclose(G.feature_bbox({"kind": "loft", "params": {"sections": [s]}}, 3)[1], [0.1, 0.05, 0])


@pytest.mark.parametrize("f, message", [
    ({"name": "P", "kind": "pattern_linear", "params": {}}, "unknown shape 'pattern_linear'"),
    ({"name": "Box 1", "kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1}},
     "'Box 1' is missing the value 'dz'"),
    ({"name": "D", "kind": "disk", "params": {"xc": 0, "yc": 0}}, "'D' is missing a value"),
    ({"kind": "sphere", "params": {"xc": 0}}, "'sphere' is missing the value 'yc'")])
def test_feature_bbox_errors(f, message):
    with pytest.raises(ValueError) as e:
        G.feature_bbox(f, 3)
    assert str(e.value).startswith(message)
    assert not isinstance(e.value, (KeyError, TypeError))


# ---- checks ---------------------------------------------------------------------------------

def open_sketch():
    s = sketch.new()
    sketch.add_line(s, sketch.add_point(s, 0, 0), sketch.add_point(s, 1, 0))
    return s


@pytest.mark.parametrize("f, allowed, ext, dim, message", [
    (box(), G.KINDS_2D, False, 2, "the shape 'Box 1' (box) cannot be used in a 2D model"),
    (box(), G.KINDS_2D, True, 3, "the shape 'Box 1' (box) cannot be used in an extruded 2D profile"),
    ({"kind": "torus"}, G.KINDS_2D, False, 2, "the shape 'torus' (torus) cannot be used in a 2D model"),
    ({"name": "C", "kind": "cad"}, G.KINDS_2D, True, 3,
     "imported CAD parts cannot be extruded; switch the extrusion off"),
    ({"name": "E", "kind": "extrude", "params": {}}, G.KINDS_3D, False, 3, "sketch of 'E': the sketch is empty"),
    ({"name": "S", "kind": "sweep", "params": {"sketch": sk_rect(), "path": {}}}, G.KINDS_3D, False, 3,
     "path of 'S': "),
    ({"name": "L", "kind": "loft", "params": {"sections": [sk_rect()]}}, G.KINDS_3D, False, 3,
     "loft 'L': give at least two sections"),
    ({"name": "E", "kind": "extrude"}, G.KINDS_3D, False, 3, "'E' is missing the value 'params'")])
def test_check_feature(f, allowed, ext, dim, message):
    with pytest.raises(ValueError) as e:
        G._check_feature(f, allowed, ext, dim)
    assert str(e.value).startswith(message)


def test_check_feature_passes_and_loft_contours():
    G._check_feature({"name": "C", "kind": "cad"}, G.KINDS_2D, False, 2)
    G._check_feature({"name": "S", "kind": "sweep", "params": {"sketch": sk_rect(), "path": open_sketch()}},
                     G.KINDS_3D, False, 3)
    two = sketch.new()
    sketch.circle(two, 0, 0, 1)
    sketch.circle(two, 5, 0, 1)
    with pytest.raises(ValueError) as e:
        G._check_feature({"name": "Loft 1", "kind": "loft", "params": {"sections": [sk_rect(), two]}},
                         G.KINDS_3D, False, 3)
    assert str(e.value) == "section 2 of 'Loft 1': each section must be a single closed contour"


@pytest.mark.parametrize("names, msg, orig, want", [
    (["Rib", "Rib 1"], "sketch of 'Rib 1': the sketch is empty", [0, 1], 1),
    (["Plane 2", "X"], "Plane 2: something", [3, 5], 3),
    (["A", "B", "C", "D"], "'B' and 'D'", [0, 1, 2, 3], 3),
    (["A", "B"], "nothing named", [4, 5], 4), ([], "x", [], 0), (["", None], "'' x", [7, 8], 7)])
def test_culprit(names, msg, orig, want):
    assert G._culprit([{"name": n} for n in names], orig, msg) == want


# ---- copies ---------------------------------------------------------------------------------

def lin(**q):
    return {"name": "P", "kind": "pattern_linear", "params": q}


def circ(**q):
    return {"name": "P", "kind": "pattern_circular", "params": q}


@pytest.mark.parametrize("f, dim, want", [
    (lin(spacing=0.01), 3, [("translate", [0.01, 0, 0])]),
    (lin(count=3, spacing=-0.02, dx=0, dy=2), 3, [("translate", [0, -0.02, 0]), ("translate", [0, -0.04, 0])]),
    (lin(count=2.5, spacing=1), 3, [("translate", [1, 0, 0])]),
    ({"name": "M", "kind": "mirror", "params": {"plane": "XZ", "offset": 0.5}}, 3, [("mirror", (0, 1, 0, -0.5))])])
def test_transforms(f, dim, want):
    got = G._transforms(f, dim)
    assert [k for k, _ in got] == [k for k, _ in want]
    for (_, a), (_, b) in zip(got, want):
        assert np.allclose(a, b)


def test_circular_transforms():
    ang = lambda f, d=3: [math.degrees(t[1][2]) for t in G._transforms(f, d)]  # noqa: E731
    assert ang(circ(count=4)) == pytest.approx([90, 180, 270])
    assert ang(circ(count=3, angle=180)) == pytest.approx([90, 180])
    assert ang(circ(count=4, angle=-360)) == pytest.approx([-90, -180, -270])
    assert ang(circ(count=4, angle=359.9999999995)) == pytest.approx([90, 180, 270])
    assert len(G._transforms(lin(count=3.5, spacing=1), 3)) == 3
    t = G._transforms(circ(x=1, y=2, z=5, ax=1, ay=0, az=0), 2)[0][1]
    assert t[0] == [1, 2, 0] and t[1] == [0, 0, 1]


@pytest.mark.parametrize("f, dim, message", [
    (lin(), 3, "pattern 'P': at least 2 instances and a spacing other than 0"),
    (lin(dx=0, dz=1, spacing=1), 2, "pattern 'P': give a direction"),
    (circ(ax=0, ay=0, az=0), 3, "pattern 'P': give an axis direction"),
    (circ(angle=360.000001), 3, "pattern 'P': at least 2 instances and a total angle up to 360 degrees"),
    (circ(angle=0), 3, "pattern 'P': at least 2 instances and a total angle up to 360 degrees"),
    ({"name": "M", "kind": "mirror", "params": {"plane": "XY"}}, 2,
     "mirror 'M': choose the plane x = c (YZ) or y = c (XZ)"),
    ({"name": "M", "kind": "mirror", "params": {"plane": "xy"}}, 3,
     "mirror 'M': choose the plane x = c (YZ) or y = c (XZ)"),
    (box(), 3, "'box' does not make copies")])
def test_transform_errors(f, dim, message):
    with pytest.raises(ValueError) as e:
        G._transforms(f, dim)
    assert str(e.value) == message


def test_source_and_mirror_points():
    fil = {"name": "F", "kind": "fillet", "params": {}}
    feats = [box("B"), fil]
    m = {"name": "M", "kind": "mirror", "params": {"source": ""}}
    assert G._source(feats, m, 2) is None
    assert G._source(feats, lin(source="B"), 2) is feats[0]
    for src, upto, message in [("", 2, "'P' repeats '', which is not an earlier feature"),
                               ("B", 0, "'P' repeats 'B', which is not an earlier feature"),
                               ("F", 2, "'P' can repeat a shape or a sketch feature, not 'F' (fillet)")]:
        with pytest.raises(ValueError) as e:
            G._source(feats, lin(source=src), upto)
        assert str(e.value) == message
    P = np.array([[1.0, 0, 0], [3, 5, 7]])
    for t in [("mirror", (1, 0, 0, -2)), ("mirror", (2, 0, 0, -4))]:
        assert np.allclose(G._apply_transform_points(P, t), [[3, 0, 0], [1, 5, 7]])
    assert G._box_corners((0, 0, 0), (1, 2, 3)).tolist()[:4] == [[0, 0, 0], [0, 0, 3], [0, 2, 0], [0, 2, 3]]
    boxes = G.copies_bbox(lin(count=3, spacing=2), (0, 0, 0), (1, 1, 1), 3)
    assert np.allclose(boxes[0], [(2, 0, 0), (3, 1, 1)]) and np.allclose(boxes[1], [(4, 0, 0), (5, 1, 1)])
    first = G.copies_bbox(circ(count=4), (0, 0, 0), (1, 1, 1), 3)[0]
    assert np.allclose(first, [(-1, 0, 0), (0, 1, 1)], atol=1e-12)



_LEFT_OUT = "'P' repeats 'Plate', which is suppressed: unsuppress 'Plate', or suppress 'P' too"
_NOT_EARLIER = "'P' repeats 'Plate', which is not an earlier feature"


@pytest.mark.parametrize("features, index, message", [
    ([box("B"), dict(box("Plate"), suppressed=True), lin(source="Plate", spacing=2)], 2,
     _LEFT_OUT),
    ([box("B"), dict(box("Spare"), suppressed=True), dict(box("Plate"), suppressed=True),
      dict(lin(source="Plate", spacing=2), op="pattern")], 3, _LEFT_OUT),
    ([box("B"), dict(box("Plate"), suppressed=True),
      {"name": "P", "kind": "mirror", "params": {"source": "Plate"}}], 2, _LEFT_OUT),
    ([box("B"), lin(source="Plate", spacing=2), dict(box("Plate"), suppressed=True)], 1,
     _NOT_EARLIER),
    ([box("B"), dict(box("Other"), suppressed=True), lin(source="Plate", spacing=2)], 2,
     _NOT_EARLIER),
    ([box("B"), {"name": "Plate", "kind": "plane", "op": "ref", "suppressed": True,
                 "params": {"how": "offset", "base": "XY", "offset": 0.1}},
      lin(source="Plate", spacing=2)], 2,
     "'P' can repeat a shape or a sketch feature, not 'Plate' (plane)"),
], ids=["suppressed", "after another suppressed", "mirror", "suppressed after it", "none",
        "suppressed, no shape"])
def test_a_pattern_of_a_suppressed_feature_says_it_is_suppressed(features, index, message):
    """The build leaves a suppressed source out and refuses its pattern: the sentence said
    the source was no earlier feature, which it is."""
    g = dict(G.empty(3), features=features)
    with pytest.raises(G.FeatureError) as e:
        G.geometry_from_spec(g, 3)
    assert (str(e.value), e.value.index) == (message, index)
    # the box the tunnel and the mesh estimate are sized on says the same
    with pytest.raises(ValueError, match="^" + re.escape(message)):
        G.built_bbox(dict(G.empty(3), features=features), 3)


# ---- queries and body box -------------------------------------------------------------------

def test_queries():
    e = {}
    assert not G.uses_import(e) and not G.separate_faces(e) and not G.z_up(e)
    assert not G.extruded(e, 2) and not G.extruded(e, 3)
    stl = {"features": [{"kind": "stl", "suppressed": True}]}
    assert G.uses_import(stl) and G.separate_faces(stl)
    assert not G.separate_faces(dict(stl, separate_faces=False))
    assert G.separate_faces({"separate_faces": True}) and G.separate_faces(dict(stl, separate_faces=None))
    assert not G.z_up({"up": "y", "features": [{"kind": "extrude"}]})
    assert G.z_up({"up": "z", "features": [box()]}) and G.z_up({"up": "x", "features": [{"kind": "hole"}]})
    assert not G.z_up({"features": [{"kind": "coil"}]})
    assert not G.extruded({"extrude": {"on": True}}, 2) and G.extruded({"extrude": {"on": True}}, 3)


def test_body_bbox():
    lo, hi = G.body_bbox({}, 3)
    assert np.all(lo == np.inf) and np.all(hi == -np.inf)
    lo, hi = G.body_bbox({"extrude": {"on": True, "depth": 0.2}}, 3)
    assert lo.tolist() == [np.inf, np.inf, 0.0] and hi.tolist() == [-np.inf, -np.inf, 0.2]
    m = {"name": "M", "kind": "mirror", "params": {"plane": "YZ"}}
    assert np.all(G.body_bbox({"features": [m]}, 3)[0] == np.inf)
    g = {"features": [box(), m, box("C", op="cut", x=5), {"name": "H", "kind": "hole", "op": "add", "params": {"sketch": sk_points((9, 9))}},
                      {"name": "Mv", "kind": "move", "params": {"copy": True}}]}
    lo, hi = G.body_bbox(g, 3)
    assert lo.tolist() == [-1, 0, 0] and hi.tolist() == [1, 1, 1]
    g = {"features": [box(), box("N", op="new", x=3), lin(source="N", spacing=5)]}
    assert G.body_bbox(g, 3)[1].tolist() == [4, 1, 1]
    ext = {"features": [{"name": "R", "kind": "rectangle", "params": {"x": 0, "y": 0, "width": 1, "height": 2}}],
           "extrude": {"on": True, "depth": 0.3}}
    assert G.body_bbox(ext, 3)[1].tolist() == [1, 2, 0.3]


@pytest.mark.parametrize("g, dim, message", [
    ({"features": [{"name": "T", "kind": "extrude", "params": {"mode": "through", "sketch": sk_rect()}}]}, 3,
     "'T': 'through all' is for cuts"),
    ({"extrude": {"on": True, "depth": 0}}, 3, "the extrusion depth must be greater than zero"),
    ({"extrude": {"on": True}}, 3, "the extrusion depth must be greater than zero")])
def test_body_bbox_errors(g, dim, message):
    with pytest.raises(ValueError) as e:
        G.body_bbox(g, dim)
    assert str(e.value) == message
    G.body_bbox({"extrude": {"on": True}}, 2)


# ---- body names and kernel need -------------------------------------------------------------

def new(name=None, op="new", **q):
    if name:
        q["body_name"] = name
    return {"kind": "box", "op": op, "params": q}


@pytest.mark.parametrize("feats, want", [
    ([], []), ([new(op="add"), new(op="add")], ["Body 1"]),
    ([new(op="add"), new(), new()], ["Body 1", "Body 2", "Body 3"]),
    ([new(op="cut"), new(op="add")], ["Body 1"]),
    ([new(op="add"), dict(new(), suppressed=True), new()], ["Body 1", "Body 2"]),
    ([new("  Blade "), new("Blade"), new("Blade")], ["Blade", "Blade (2)", "Blade (3)"]),
    ([new(op="add"), {"kind": "split", "params": {}}, {"kind": "split", "params": {}}],
     ["Body 1", "Body 1 (split)", "Body 1 (split) 2"]),
    ([new(op="add"), new(), {"kind": "split", "params": {}}, {"kind": "move", "params": {"copy": True}}],
     ["Body 1", "Body 2", "Body 2 (split)", "Body 2 (copy)"]),  # the build acts on the current body
    ([new(op="add"), {"kind": "split", "params": {"body": "Nope"}}], ["Body 1"]),
    ([new(op="add"), new(), new(), {"kind": "combine", "params": {"tools": ["Body 2", "Body 3"], "target": "Body 2"}}],
     ["Body 1", "Body 2"]),
    ([new(op="add"), new(), new(), {"kind": "combine", "params": {"tools": ["Body 2", "Body 3"], "keep": True}}],
     ["Body 1", "Body 2", "Body 3"]),
    ([new(op="add"), new(), {"kind": "combine", "params": {"tools": ["Body 1"], "target": "Body 2"}}, new()],
     ["Body 2", "Body 2 (2)"]),
    ([new(op="add"), {"kind": "hole", "op": "new", "params": {}}, {"kind": "fillet", "op": "new", "params": {}}],
     ["Body 1"])])
def test_body_names(feats, want):
    assert G.body_names(feats) == want


def test_needs_kernel_and_hooks():
    assert not G.needs_kernel({})
    assert G.needs_kernel({"features": [{"kind": "thread", "suppressed": True}]})
    assert G.needs_kernel({"features": [{"kind": "fillet", "params": {"edges": [{"name": "e"}]}}]})
    assert not G.needs_kernel({"features": [{"kind": "fillet", "params": {"edges": [[0] * 6]}}]})
    h = G.BuildHooks()
    assert (h.picks(0, {}, "edges", []), h.owner("edges", [1]), h.face(1), h.volume(None, None),
            h.after(0, {}, None, {})) == (None,) * 5

    class Face(G.BuildHooks):
        def face(self, tag):
            return {"type": "Plane"}
    assert Face().face(3) == {"type": "Plane"} and Face().picks(0, {}, "faces", [1]) is None


@pytest.mark.parametrize("p", [{"box": [0, 0, 0, 1, 1, 1], "at": [0.5, 0.5, 0]}, [0, 0, 0, 1, 1, 1],
                               [0, 0, 0, "1", 1, 1.0]])
def test_pick_box(p):
    assert G.pick_box(p) == [0.0, 0.0, 0.0, 1.0, 1.0, 1.0]


@pytest.mark.parametrize("p", [{"name": "x"}, {"box": []}, [[0, 0, 0], [1, 1, 1]], [0, 0, 0, 1, 1]])
def test_pick_box_refused(p):
    with pytest.raises(ValueError, match="a picked edge or face has no box"):
        G.pick_box(p)


@pytest.mark.parametrize("g, message", [
    ({"features": [plane("P", how="points", p1=[0, 0, 0]),
                   {"name": "E", "kind": "extrude", "params": {"sketch": sk_rect(plane="P")}}]},
     "'P' is missing the value 'p2'"),
    ({"features": [{"name": "A", "kind": "axis", "params": {"p1": [0, 0, 0]}},
                   {"name": "C", "kind": "pattern_circular", "params": {"axis_ref": "A"}}]},
     "'A' is missing the value 'p2'"),
    ({"features": [box(), {"name": "C", "kind": "pattern_circular"}]}, "'C' is missing the value 'params'")])
def test_missing_values_are_sentences(g, message):
    with pytest.raises(ValueError) as e:
        G.body_bbox(g, 3)
    assert str(e.value) == message and not isinstance(e.value, KeyError)


def test_failed_import_passes_feature_bbox_unchanged(tmp_path):
    f = {"name": "Part", "kind": "cad", "params": {"file": str(tmp_path / "part.dxf")}}
    with pytest.raises(ValueError, match="cannot import '.dxf' files"):
        G.feature_bbox(f, 3)
    assert "bbox" not in f["params"]


def test_import_box_measured_once(monkeypatch):
    import os
    path = os.path.join(os.path.dirname(__file__), "data", "cad", "cube.stl")
    f = {"name": "Cube", "kind": "stl", "params": {"file": path, "scale": 2}}
    lo, hi = G.feature_bbox(f, 3)
    assert lo.tolist() == [0, 0, 0] and hi.tolist() == [2, 2, 2] and f["params"]["bbox"] == [0, 0, 0, 2, 2, 2]
    monkeypatch.setattr(G, "import_feature", lambda *a, **k: pytest.fail("measured again"))
    assert G.feature_bbox(f, 3)[1].tolist() == [2, 2, 2]


@pytest.mark.parametrize("f, key", [
    (lin(count="1e400", spacing=1), "count '1e400'"),
    (lin(count=math.inf, spacing=1), "count inf"),
    (circ(count=math.nan), "count nan"),
])
def test_a_count_that_is_not_a_finite_number_is_refused(f, key):
    with pytest.raises(ValueError) as e:
        G._transforms(f, 3)
    assert str(e.value) == f"'P' is missing a value or holds one that is not a number ({key})"


@pytest.mark.parametrize("points", ["1e400", math.inf, math.nan])
def test_naca_points_that_are_not_a_finite_number_are_refused(points):
    from qorvane import naca
    f = {"name": "N", "kind": "naca", "params": {"points": points}}
    with pytest.raises(ValueError) as e:
        naca.feature(f, 2)
    assert str(e.value) == ("'N' is missing a value or holds one that is not a number "
                            f"(points {points!r})")


@pytest.mark.parametrize("size", [float("nan"), float("inf"), 10 ** 400])
def test_a_simple_shape_size_that_is_not_a_finite_number_is_a_problem(size):
    g = {"source": "simple", "features": [], "simple": {"lx": size, "ly": 0.2, "lz": 0.1}}
    assert any("simple" in p for p in G.geometry_problems(g))



@pytest.mark.parametrize("between, measures", [
    (lambda geo, body: None, 1),                                    # nothing touches it
    (lambda geo, body: geo.translate(body, (0.0, 0.0, 1.0)), 2),   # moved in place
    (lambda geo, body: geo._lines.pop(), 1),                        # its measure taken back
])
def test_a_body_is_measured_again_only_where_the_script_changed_it(between, measures):
    from qorvane.geometry import Geometry
    geo = Geometry(3)
    body = geo.cut(geo.box(0, 0, 0, 2, 2, 2), geo.box(0, 0, 0, 1, 1, 1))
    n = G._measure(geo, body)
    geo.box(5, 5, 5, 1, 1, 1)                  # the next feature's tool: not the body
    between(geo, body)
    assert G._measure(geo, body) == n
    mass = [i for i, line in enumerate(geo._lines) if f"Mass Volume{{{body.var}[" in line]
    assert len(mass) == measures
    # the last statement on the body's entities comes before its last measure
    last = max((i for i, line in enumerate(geo._lines) if f"{{{body.var}[]}}" in line), default=-1)
    assert last < mass[-1]
