"""Special solids built into Gmsh scripts and measured by Gmsh against hand values."""

import math
import re

import pytest

from qorvane import geometry, geostore as G, sketch
from tests.test_geostore_build import F, measure, spec

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and module")

PI = math.pi
T10 = math.tan(math.radians(10))


def square(w=0.04, clockwise=False):
    s = sketch.new("XY")
    if clockwise:
        pts = [sketch.add_point(s, *p) for p in [(0, 0), (0, w), (w, w), (w, 0)]]
        for i in range(4):
            sketch.add_line(s, pts[i], pts[(i + 1) % 4])
    else:
        sketch.rectangle(s, 0, 0, w, w)
    return s


def frustum(a1, a2, h):
    return h / 3 * (a1 + a2 + math.sqrt(a1 * a2))


def cone(r1, r2, h):
    return PI * h / 3 * (r1 * r1 + r1 * r2 + r2 * r2)


def holed():
    s = square()
    sketch.circle(s, 0.02, 0.02, 0.01)
    return s


W_IN, W_OUT = 0.04 - 2 * 0.01 * T10, 0.04 + 2 * 0.01 * T10
DRAFTS = {
    "in": (dict(sketch=square(), depth=0.01, draft=10), frustum(0.04 ** 2, W_IN ** 2, 0.01)),
    "negative angle": (dict(sketch=square(), depth=0.01, draft=-10), frustum(0.04 ** 2, W_IN ** 2, 0.01)),
    "out": (dict(sketch=square(), depth=0.01, draft=10, draft_out=True),
            frustum(0.04 ** 2, W_OUT ** 2, 0.01)),
    "clockwise": (dict(sketch=square(clockwise=True), depth=0.01, draft=10),
                  frustum(0.04 ** 2, W_IN ** 2, 0.01)),
    "reverse": (dict(sketch=square(), depth=0.01, draft=10, reverse=True),
                frustum(0.04 ** 2, W_IN ** 2, 0.01)),
    "mid": (dict(sketch=square(), depth=0.01, draft=10, mode="mid"), frustum(0.04 ** 2, W_IN ** 2, 0.01)),
    "hole widens": (dict(sketch=holed(), depth=0.01, draft=10),
                    frustum(0.04 ** 2, W_IN ** 2, 0.01) - cone(0.01, 0.01 + 0.01 * T10, 0.01)),
}


@pytest.mark.parametrize("case", list(DRAFTS))
def test_drafted_extrusion_volume(tmp_path, case):
    q, want = DRAFTS[case]
    geo, _ = G.geometry_from_spec(spec(F("extrude", "E", **q)), 3)
    assert measure(geo, str(tmp_path)) == pytest.approx(want, rel=1e-6)


def test_steep_draft_is_accepted(tmp_path):
    geo, _ = G.geometry_from_spec(spec(F("extrude", "E", sketch=square(1.0), depth=0.001, draft=88.9)), 3)
    off = 0.001 * math.tan(math.radians(88.9))
    assert measure(geo, str(tmp_path)) == pytest.approx(frustum(1.0, (1 - 2 * off) ** 2, 0.001), rel=1e-6)


@pytest.mark.parametrize("draft", [89, -89, 90])
def test_draft_angle_limits(draft):
    with pytest.raises(G.FeatureError) as e:
        G.geometry_from_spec(spec(F("extrude", "E", sketch=square(), depth=0.01, draft=draft)), 3)
    assert "the draft angle must be between 0 and 89 degrees" in str(e.value)


def test_draft_too_large_for_contour():
    with pytest.raises(G.FeatureError) as e:
        G.geometry_from_spec(spec(F("extrude", "E", sketch=square(), depth=0.1, draft=30)), 3)
    # it told what failed, not what to change
    assert str(e.value) == ("E: a draft of 30 degrees over 100 mm narrows the sketch too far: the "
                            "offset is too large for this contour (a side vanishes); make the "
                            "draft angle or the depth smaller")


def coil(**p):
    return F("coil", "C", **p)


def polygon_area(sec):
    x, y = zip(*sec)
    return abs(sum(x[i] * y[i - 1] - x[i - 1] * y[i] for i in range(len(x)))) / 2


@pytest.mark.parametrize("shape, area", [("round", 12 * 0.001 ** 2 * math.sin(2 * PI / 24)),
                                         ("square", 0.002 ** 2)])
def test_coil_volume_is_pappus(tmp_path, shape, area):
    geo, _ = G.geometry_from_spec(spec(coil(radius=0.01, pitch=0.005, turns=3, section=0.002,
                                            shape=shape)), 3)
    assert measure(geo, str(tmp_path)) == pytest.approx(area * 2 * PI * 0.01 * 3, rel=1e-3)


@pytest.mark.parametrize("p, message", [
    ({}, "a coil needs a radius, pitch, number of turns and section size greater than zero"),
    (dict(radius=0.01, pitch=0.004, turns=5, section=0.004),
     "the section must be smaller than the pitch, or the turns would touch"),
    (dict(radius=0.01, pitch=0.01, turns=3, section=0.03),
     "the section must be smaller than the pitch, or the turns would touch"),
    (dict(radius=0.002, pitch=0.01, turns=3, section=0.004), "the section must be smaller than the coil's diameter"),
    (dict(radius=0.01, pitch=0.01, turns=3, section=0.002, plane="AB"), "unknown plane 'AB'")])
def test_coil_errors(p, message):
    with pytest.raises(ValueError) as e:
        G._coil(geometry.Geometry(3), p)
    assert str(e.value) == message


def test_coil_placement_and_section():
    geo = geometry.Geometry(3)
    s = G._coil(geo, dict(radius=0.01, pitch=0.004, turns=5, section=0.004, allow_touching=True,
                          x=0.05, offset=0.01, reverse=True))
    wire, solid = geo._lines[-2:]
    pts = [[float(c) for c in m.split(",")] for m in
           re.findall(r"Point\(k\) = \{([^}]*)\}", wire)]
    assert len(pts) == 5 * 24 + 1
    assert pts[0] == pytest.approx([0.06, 0, 0.01]) and pts[-1] == pytest.approx([0.06, 0, 0.01 - 0.02])
    sec = [[float(c) for c in m.split(",")] for m in re.findall(r"Point\(k\) = \{([^}]*)\}", solid)]
    assert len(sec) == 24 and sec[0] == pytest.approx([0.062, 0, 0.01])
    assert s.dim == 3 and geo._n_shapes == 1 and f"Using Wire {{{wire.split('p[]')[0]}}}" in solid


@pytest.mark.parametrize("length, per_turn, steps", [(3, 24, 72), (0.1, 24, 8), (2.5, 24, 60), (1, 6, 8)])
def test_helix_steps(length, per_turn, steps):
    geo = geometry.Geometry(3)
    G._helix_wire(geo, [0, 0, 0], [0, 0, 2], [1, 0, 0], 0.5, 1.0, length, per_turn)
    assert geo._lines[-1].count("Point(k)") == steps + 1 and geo._n_shapes == 0


def points_at(*pts, offset=0.02):
    s = sketch.new("XY", offset)
    for p in pts:
        sketch.add_point(s, *p)
    return s


R6 = 0.0033
POINT6 = PI * R6 ** 3 / math.tan(math.radians(59)) / 3   # the 118 degree drill point of an M6 drill
PLATE = 0.1 * 0.1 * 0.02
HOLES = {
    "M6 through": (dict(end="through"), PLATE - PI * R6 ** 2 * 0.02),
    "M6 through ignores depth": (dict(end="through", depth=0.005), PLATE - PI * R6 ** 2 * 0.02),
    "M6 blind": (dict(depth=0.01), PLATE - PI * R6 ** 2 * 0.01 - POINT6),
    "two blind holes": (dict(depth=0.01, at=[(0.03, 0.03), (0.07, 0.07)]), PLATE - 2 * (PI * R6 ** 2 * 0.01 + POINT6)),
    "tapped": (dict(type="tapped", end="through"), PLATE - PI * 0.0025 ** 2 * 0.02),
    "countersink": (dict(type="csk", end="through", csk_d=0.012),
                    PLATE - PI * R6 ** 2 * 0.02 - (cone(0.006, R6, 0.006 - R6) - PI * R6 ** 2 * (0.006 - R6))),
    "reverse from the bottom": (dict(end="blind", depth=0.01, reverse=True, offset=0.0),
                                PLATE - PI * R6 ** 2 * 0.01 - POINT6),
}


@pytest.mark.parametrize("case", list(HOLES))
def test_hole_volume(tmp_path, case):
    q, want = dict(HOLES[case][0]), HOLES[case][1]
    at, offset = q.pop("at", [(0.05, 0.05)]), q.pop("offset", 0.02)
    plate = F("box", "Plate", x=0, y=0, z=0, dx=0.1, dy=0.1, dz=0.02)
    geo, _ = G.geometry_from_spec(spec(plate, F("hole", "H", sketch=points_at(*at, offset=offset), **q)), 3)
    assert measure(geo, str(tmp_path)) == pytest.approx(want, rel=1e-6)


def test_blind_hole_parts_in_order():
    geo = geometry.Geometry(3)
    G._hole_tool(geo, dict(sketch=points_at((0, 0), (1, 0), (2, 0)), type="cbore", depth=0.01), 1.0, 1e-4)
    kinds = [line.split("(t)")[0].split()[-1] for line in geo._lines if "= newv" in line]
    assert kinds == ["Cylinder", "Cone", "Cylinder"] * 3
    assert sum("BooleanUnion" in line for line in geo._lines) == 8
