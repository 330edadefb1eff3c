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
    def statements(g):  # the comments that start the features aside
        return [line for line in g._lines if not line.startswith("//")]

    assert statements(geo) == statements(plain)


SHAFT = {"type": "Cylinder", "axis": [0, 0, -1], "centre": [0, 0, 0.005], "radius": 0.003, "length": 0.01,
         "inward": False}


class Measured(Faces):
    """Face hooks that report the given volumes before and after the cut."""

    def __init__(self, info, volumes):
        super().__init__(info)
        self.volumes = list(volumes)

    def volume(self, geo, shape):
        return self.volumes.pop(0)


def shaft_with_thread(hooks, **q):
    feats = [F("cylinder", "S", x=0, y=0, z=0, ax=0, ay=0, az=0.01, r=0.003),
             F("thread", "T", faces=PICK, modelled=True, **dict({"size": "M6"}, **q))]
    return G.geometry_from_spec(spec(*feats), 3, hooks=hooks)[0]


def groove_volume(internal=False):
    D, P, D1 = G.thread_size({"size": "M6"}, 0.006, internal)
    sec = G._thread_section(P, D1 / 2, 0.003, False, 0.05 * P)
    area = abs(sum(a[0] * b[1] - b[0] * a[1] for a, b in zip(sec, sec[1:] + sec[:1]))) / 2
    return area * 2 * math.pi * sum(x[0] for x in sec) / 4 * (0.01 + P) / P


def test_modelled_thread_passes_the_volume_check(tmp_path):
    # slow: Gmsh cuts the groove's many faces from the shaft
    geo = shaft_with_thread(Faces(SHAFT))
    removed = math.pi * 0.003 ** 2 * 0.01 - measure(geo, str(tmp_path))
    assert 0.25 * groove_volume() <= removed <= 1.2 * groove_volume()


@pytest.mark.parametrize("hooks, q, message", [
    (Faces(dict(SHAFT, type="Plane")), {}, "a thread goes on a cylindrical face (a hole or a shaft)"),
    (Faces(dict(SHAFT, axis=None)), {}, "a thread goes on a cylindrical face (a hole or a shaft)"),
    (Faces(SHAFT), dict(length=0.0101), "the thread is longer than the face"),
    (Faces(SHAFT), dict(size="M7"), "unknown thread size 'M7'"),
    (Measured(SHAFT, [1.0, 1.0]), {}, "the thread could not be cut into this face. Make the shaft or hole "
                                      "with Revolve, or keep the thread cosmetic")])
def test_modelled_thread_errors(hooks, q, message):
    with pytest.raises(G.FeatureError) as e:
        shaft_with_thread(hooks, **q)
    assert message in str(e.value)


def test_modelled_thread_volume_check_accepts_the_groove():
    g = groove_volume()
    geo = shaft_with_thread(Measured(SHAFT, [1.0, 1.0 - 0.9 * g]))
    assert "ThruSections" in "\n".join(geo._lines)


@pytest.mark.parametrize("turns, per_turn, lofts", [(1, 24, [25]), (2.5, 24, [25, 25, 13]), (0.1, 24, [5]),
                                                    (6, 1, [2] * 6)])
def test_helical_loft_copies(turns, per_turn, lofts):
    geo = geometry.Geometry(3)
    sec = [(1.0, -0.1), (1.2, -0.1), (1.2, 0.1), (1.0, 0.1)]
    s = G._helical_loft(geo, [0, 0, 0], [0, 0, 1], [1, 0, 0], sec, 1.0, turns, per_turn)
    lines = geo._lines[-1].split("\n")
    thru = [line for line in lines if "ThruSections" in line]
    assert [len(line.split("{")[1].split("}")[0].split(", ")) for line in thru] == lofts
    steps = sum(lofts) - len(lofts)
    assert len(lines) == (steps + 1) * 7 + 1 + len(lofts) and s.var == f"s{steps + 2}"
