"""Face drafts and threads built with stand-in build hooks that know the picked faces."""

import math

import pytest

from qorvane import geometry, geostore as G
from tests.test_geostore_build import BOX, F, measure, spec

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and module")

WALL = {"type": "Plane", "normal": [1, 0, 0], "point": [0.04, 0.02, 0.01], "box": [0.04, 0, 0, 0.04, 0.04, 0.02]}
PICK = [[0.039, -0.001, -0.001, 0.041, 0.041, 0.021]]


class Faces(G.BuildHooks):
    """Resolves every pick to face 7, described by info."""

    def __init__(self, info, count=1):
        self.info, self.count = info, count

    def picks(self, index, f, what, entries):
        return list(range(7, 7 + self.count))

    def face(self, tag):
        return self.info


def wall(z0=0.0, z1=0.02):
    return dict(WALL, point=[0.04, 0.02, (z0 + z1) / 2], box=[0.04, 0, z0, 0.04, 0.04, z1])


def wedge(h, deg, width):
    return 0.5 * h * h * math.tan(math.radians(deg)) * width


M = 0.001 * 0.04  # the wedges run this far past the face's ends
PLATE = 0.04 * 0.04 * 0.02
DRAFTS = {
    "inwards above": (dict(angle=5), 0.0, PLATE, -wedge(0.02, 5, 0.04)),
    "outwards": (dict(angle=-5), 0.0, PLATE, wedge(0.02, 5, 0.04 + 2 * M)),
    "both sides": (dict(angle=5), -0.01, 0.04 * 0.04 * 0.03, -wedge(0.02, 5, 0.04) + wedge(0.01, 5, 0.04 + 2 * M)),
    "reverse pull": (dict(angle=5, reverse=True), 0.0, PLATE, wedge(0.02, 5, 0.04 + 2 * M)),
    "offset plane": (dict(angle=5, offset=0.01), 0.0, PLATE, -wedge(0.01, 5, 0.04) + wedge(0.01, 5, 0.04 + 2 * M)),
}


@pytest.mark.parametrize("case", list(DRAFTS))
def test_face_draft_volume(tmp_path, case):
    q, z0, base, change = DRAFTS[case]
    feats = [BOX(z=z0, dx=0.04, dy=0.04, dz=0.02 - z0), F("draft", "D", faces=PICK, **q)]
    geo, _ = G.geometry_from_spec(spec(*feats), 3, hooks=Faces(wall(z0)))
    assert measure(geo, str(tmp_path)) == pytest.approx(base + change, rel=1e-6)


@pytest.mark.parametrize("q, hooks, message", [
    (dict(angle=5), G.BuildHooks(), "a draft needs the design session (the gmsh Python package) to find its faces"),
    (dict(angle=45), Faces(WALL), "the draft angle must be between 0 and 45 degrees (either sign)"),
    (dict(angle=-45), Faces(WALL), "the draft angle must be between 0 and 45 degrees (either sign)"),
    (dict(angle=""), Faces(WALL), "the draft angle must be between 0 and 45 degrees (either sign)"),
    (dict(angle=5), Faces(dict(WALL, type="Cylinder")), "only flat faces can be drafted"),
    (dict(angle=5), Faces(None), "only flat faces can be drafted"),
    (dict(angle=5), Faces(dict(WALL, normal=[0, 0, 1])),
     "the drafted faces must stand at right angles to the neutral plane")])
def test_face_draft_errors(q, hooks, message):
    feats = [BOX(dx=0.04, dy=0.04, dz=0.02), F("draft", "D", faces=PICK, **q)]
    with pytest.raises(G.FeatureError) as e:
        G.geometry_from_spec(spec(*feats), 3, hooks=hooks)
    assert message in str(e.value)


def test_steepest_draft_is_accepted(tmp_path):
    feats = [BOX(dx=0.04, dy=0.04, dz=0.02), F("draft", "D", faces=PICK, angle=-44.9)]
    geo, _ = G.geometry_from_spec(spec(*feats), 3, hooks=Faces(WALL))
    assert measure(geo, str(tmp_path)) == pytest.approx(PLATE + wedge(0.02, 44.9, 0.04 + 2 * M), rel=1e-6)


@pytest.mark.parametrize("q, hooks, message", [
    ({}, G.BuildHooks(), "pick one cylindrical face for a thread"),
    ({}, Faces(WALL, 2), "pick one cylindrical face for a thread"),
    (dict(modelled=True), G.BuildHooks(), "a thread needs the design session (the gmsh Python package) to find its face"),
    (dict(modelled=True), Faces(WALL, 2), "pick one cylindrical face for a thread")])
def test_thread_errors(q, hooks, message):
    feats = [BOX(), F("thread", "T", faces=PICK, **q)]
    with pytest.raises(G.FeatureError) as e:
        G.geometry_from_spec(spec(*feats), 3, hooks=hooks)
    assert message in str(e.value)


def test_cosmetic_thread_leaves_the_body(tmp_path):
    plain, _ = G.geometry_from_spec(spec(BOX()), 3)
    geo, _ = G.geometry_from_spec(spec(BOX(), F("thread", "T", faces=PICK, size="M7")), 3, hooks=Faces(WALL))
    assert measure(geo, str(tmp_path)) == pytest.approx(1.0)
    assert len(geo._lines) == len(plain._lines)
