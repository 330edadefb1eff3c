"""Special solids built into Gmsh scripts and measured by Gmsh against hand values."""

import math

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
    assert "the offset is too large for this contour" in str(e.value)
