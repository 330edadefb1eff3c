"""Body operations, oriented boxes and prisms, measured by Gmsh."""

import math
import re

import numpy as np
import pytest

from qorvane import geometry, geostore as G
from tests.test_geostore_build import BOX, F, measure, spec

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and module")


def built(*feats):
    return G.geometry_from_spec(spec(*feats), 3)


CASES = {
    "split at XY sums to the whole": ([BOX(z=-0.25), F("split", "S")], 1.0),
    "mirror copy off the plane doubles": ([BOX(x=0.5), F("mirror", plane="YZ", offset=0)], 2.0),
    "move turns a body": ([BOX(), F("move", "M", angle=90)], 1.0),
    "move a copy": ([BOX(), F("move", "M", dx=2, copy=True)], 2.0),
    "combine cut keeps the tool": ([BOX(), BOX("B", "new", x=0.5, dx=1), F("combine", "C", target="Body 1", tools=["Body 2"],
                                                                           operation="cut", keep=True)], 1.5),
    "combine intersect": ([BOX(), BOX("B", "new", x=0.5, dx=1), F("combine", "C", target="Body 1", tools=["Body 2"],
                                                                  operation="intersect")], 0.5),
    "combine join": ([BOX(), BOX("B", "new", x=0.5, dx=1), F("combine", "C", target="Body 1", tools=["Body 2"])], 1.5),
}


@pytest.mark.parametrize("case", list(CASES))
def test_body_operation_volume(tmp_path, case):
    feats, want = CASES[case]
    geo, _ = built(*feats)
    assert measure(geo, str(tmp_path)) == pytest.approx(want, rel=1e-6)


def run(feats):
    """The build's bodies and current body after the features, without Gmsh."""
    geo = geometry.Geometry(3)
    bodies, state = {}, {"current": None}
    for f in feats:
        if f["kind"] == "box":
            bodies[f["name"]] = G._add_3d(geo, "box", f["params"])
            state["current"] = f["name"]
        elif f["kind"] == "combine":
            G._combine_bodies(geo, f, bodies, state)
        elif f["kind"] == "move":
            G._move_body(geo, f, bodies, state)
        else:
            G._split_body(geo, f, bodies, state, feats, 0, 0.2)
    return geo, bodies, state


def test_names_of_new_bodies():
    geo, bodies, state = run([BOX("A"), F("move", "M", dx=1, copy=True), F("move", "M", dx=1, copy=True),
                              F("move", "M", dx=1, copy=True, new_name=" A (copy) "), F("split", "S")])
    assert list(bodies) == ["A", "A (copy)", "A (copy) 2", "A (copy) 3", "A (split)"]
    assert state["current"] == "A"
    g = spec(BOX("A"), F("move", "M", dx=1, copy=True), F("move", "M", dx=1, copy=True),
             F("move", "M", dx=1, copy=True, new_name=" Body 1 (copy) "), F("split", "S", offset=0.5))
    geo, _ = G.geometry_from_spec(g, 3)
    assert G.body_names(g["features"]) == list(geo.bodies) == [
        "Body 1", "Body 1 (copy)", "Body 1 (copy) 2", "Body 1 (copy) 3", "Body 1 (split)"]


def test_combine_keep_duplicates_tools():
    geo, bodies, state = run([BOX("T"), BOX("A", x=2), BOX("B", x=4),
                              F("combine", "C", target="T", tools=["A", "B"], keep=True)])
    assert list(bodies) == ["T", "A", "B"] and state["current"] == "T"
    assert sum(f"Duplicata {{ Volume{{{bodies[b].var}[]}}; }}" in line
               for line in geo._lines for b in "AB") == 2
    geo, bodies, _ = run([BOX("T"), BOX("A", x=2), BOX("B", x=4), F("combine", "C", target="T", tools=["A", "B"])])
    assert list(bodies) == ["T"]
    assert sum(re.match(r"s\d+\[\] = BooleanUnion", line) is not None for line in geo._lines) == 2


@pytest.mark.parametrize("feats, message", [
    ([F("combine", "C", tools=["A"])], "there is no body called 'None'"),
    ([BOX("T"), F("combine", "C", tools=["T"])], "choose at least one tool body"),
    ([BOX("T"), F("combine", "C", tools=["Z"])], "there is no body called 'Z'"),
    ([BOX("T"), BOX("A"), F("combine", "C", target="T", tools=["A"], operation="xor")],
     "unknown operation 'xor'"),
    ([BOX("T"), F("move", "M")], "give a distance or an angle to move by"),
    ([BOX("T"), F("move", "M", angle=30, az=None)], "give the direction of the axis to turn about"),
    ([BOX("T"), F("move", "M", body="Q", dx=1)], "there is no body called 'Q'"),
    ([BOX("T"), F("split", "S", body="Q")], "there is no body called 'Q'")])
def test_body_errors(feats, message):
    with pytest.raises(ValueError) as e:
        run(feats)
    assert str(e.value) == message


def test_move_only_angle_writes_no_translation():
    geo, _, _ = run([BOX("T"), F("move", "M", angle=90)])
    assert not any(line.startswith("Translate") for line in geo._lines)
    assert "Rotate {{0.0, 0.0, 1.0}, {0.0, 0.0, 0.0}, 1.5707963267948966}" in geo._lines[-1]


def test_split_beside_the_body_fails_in_gmsh(tmp_path):
    geo, _ = built(BOX(), F("split", "S", offset=5))
    with pytest.raises(Exception, match="the plane does not cut the body"):
        measure(geo, str(tmp_path))


@pytest.mark.parametrize("plane, keep", [("XY", 2), ("XZ", 1)])
def test_split_keeps_the_normal_side(tmp_path, plane, keep):
    geo = geometry.Geometry(3)
    bodies = {"A": geo.box(-1, -1, -1, 2, 2, 2)}
    state = {"current": "A"}
    G._split_body(geo, F("split", "S", plane=plane, offset=0.5), bodies, state, [], 0, 2.0)
    assert list(bodies) == ["A", "A (split)"]
    lo = gmsh_box(geo, tmp_path, bodies["A"].var)
    assert lo[keep] == pytest.approx(0.5)


def gmsh_box(geo, tmp_path, var):
    path = tmp_path / "g.geo"
    geo._lines.append(f'Physical Volume("keep") = {{{var}[]}};')
    geo.save_geo(str(path), 1.0)
    import gmsh

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(str(path))
        tags = gmsh.model.getEntitiesForPhysicalGroup(3, gmsh.model.getPhysicalGroups(3)[0][1])
        return np.array(gmsh.model.getBoundingBox(3, int(tags[0])))
    finally:
        gmsh.finalize()


@pytest.mark.parametrize("e1, e2, e3", [
    ((1, 0, 0), (0, 1, 0), (0, 0, 1)), ((2, 0, 0), (0, 5, 0), (0, 0, 0.5)),
    ((0, 1, 0), (0, 0, 1), (1, 0, 0)), ((-1, 0, 0), (0, -1, 0), (0, 0, 1)),
    ((0, 0.6, 0.8), (0, -0.8, 0.6), (1, 0, 0))])
def test_oriented_box_corners(e1, e2, e3):
    geo = geometry.Geometry(3)
    G._oriented_box(geo, (1, 2, 3), e1, e2, e3, (0.5, 1, 2))
    rot = [line for line in geo._lines if "Rotate" in line]
    assert len(rot) == (0 if e1 == (1, 0, 0) or e1 == (2, 0, 0) else 1)
    # replay the turn on the far corner
    far = np.array([0.5, 1, 2.0])
    if rot:
        import re
        nums = [float(x) for x in re.findall(r"-?[\d.]+(?:e-?\d+)?", rot[0].split("{", 1)[1])[:7]]
        k, th = np.array(nums[:3]) / np.linalg.norm(nums[:3]), nums[6]
        far = (far * math.cos(th) + np.cross(k, far) * math.sin(th) + k * np.dot(k, far) * (1 - math.cos(th)))
    E = np.column_stack([np.array(e, float) / np.linalg.norm(e) for e in (e1, e2, e3)])
    assert far + (1, 2, 3) == pytest.approx(np.array([1, 2, 3]) + E @ [0.5, 1, 2], abs=1e-9)


def test_prism_volume(tmp_path):
    geo = geometry.Geometry(3)
    G._prism(geo, [(0, 0, 0), (1, 0, 0), (0, 1, 0)], [0, 0, 2])
    G._prism(geo, [(2, 0, 0), (3, 0, 0), (3, 1, 0), (2, 1, 0)], [0, 0, 1])
    assert geo._n_shapes == 2 and len(geo._lines[-1].split("Line(k)")) == 5
    assert measure(geo, str(tmp_path)) == pytest.approx(2.0)
