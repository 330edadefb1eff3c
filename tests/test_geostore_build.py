"""Building a geometry specification into a Gmsh script: every feature kind measured by Gmsh,
the names a mesh carries (read back with meshio), the tunnel, swept plans, imports, errors."""

import json
import math
import os
import shutil

import meshio
import numpy as np
import pytest

from qorvane import didari, geometry, geostore as G, sketch

pytestmark = pytest.mark.skipif(geometry.find_gmsh() is None or not geometry.gmsh_api_available(),
                                reason="needs the gmsh program and module")

CAD = os.path.join(os.path.dirname(__file__), "data", "cad")
FACES = os.path.join(os.path.dirname(__file__), "data", "geostore", "three_faces.step")
PI = math.pi


def measure(geo, folder):
    """Sum of the masses of the top-dimensional entities the script builds."""
    if geo._stl is not None:
        # a volume bounded by an STL surface is no OpenCASCADE entity: sum its tetrahedra
        geo.mesh(0.5, keep=folder)
        m = meshio.read(os.path.join(folder, "geometry.msh"))
        tet = np.vstack([b.data for b in m.cells if b.type == "tetra"])
        p = m.points[tet]
        return abs(np.linalg.det(p[:, 1:] - p[:, :1])).sum() / 6
    path = os.path.join(folder, "g.geo")
    geo.save_geo(path, 1.0)
    import gmsh  # imported here: importing it sets Ctrl+C to the default action until finalize

    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        gmsh.open(path)
        return sum(gmsh.model.occ.getMass(geo.dim, t) for _, t in gmsh.model.getEntities(geo.dim))
    finally:
        gmsh.finalize()


def imported(path, dim):
    """An import feature, measured when a test runs (not when the tests are collected)."""
    return lambda: G.import_feature(path, dim)


def spec(*feats, dim=3, **extra):
    g = G.empty(dim)
    g["features"] = [f() if callable(f) else f for f in feats]
    g.update(extra)
    return g


def F(kind, name=None, op="add", **params):
    return {"name": name or kind.title(), "kind": kind, "op": op, "params": params}


def rect_sketch(x, y, w, h, plane="XY", offset=0.0):
    s = sketch.new(plane, offset)
    sketch.rectangle(s, x, y, w, h)
    return s


def circle_sketch(xc, yc, r, plane="XY", offset=0.0):
    s = sketch.new(plane, offset)
    sketch.circle(s, xc, yc, r)
    return s


def line_sketch(a, b, plane="XY"):
    s = sketch.new(plane)
    sketch.add_line(s, sketch.add_point(s, *a), sketch.add_point(s, *b))
    return s


def points_sketch(*pts, plane="XY", offset=0.0):
    s = sketch.new(plane, offset)
    for p in pts:
        sketch.add_point(s, *p)
    return s


def BOX(name="Box 1", op="add", x=0, y=0, z=0, dx=1, dy=1, dz=1):
    return F("box", name, op, x=x, y=y, z=z, dx=dx, dy=dy, dz=dz)


holed = rect_sketch(0, 0, 0.1, 0.1)
sketch.circle(holed, 0.05, 0.05, 0.02)
R6 = 0.0066 / 2

CASES = {
    "rectangle": (2, [F("rectangle", x=0, y=0, width=1, height=0.5)], 0.5),
    "rounded rectangle": (2, [F("rectangle", x=0, y=0, width=1, height=0.5, radius=0.1)], 0.5 - (4 - PI) * 0.01),
    "disk": (2, [F("disk", xc=0.1, yc=0, r=0.2)], PI * 0.04),
    "ellipse": (2, [F("ellipse", xc=0, yc=0, rx=0.1, ry=0.3)], PI * 0.03),
    "polygon": (2, [F("polygon", points="0 0; 1 0; 0 1")], 0.5),
    "sketch": (2, [F("sketch", sketch=holed)], 0.01 - PI * 0.0004),
    # closed trailing edge: 10 t (0.2969 2/3 - 0.126/2 - 0.3516/3 + 0.2843/4 - 0.1036/5) c^2
    "naca": (2, [F("naca", code="0012", chord=1.0, x=0, y=0)], 0.12 * 0.68085),
    "cad faces": (2, [imported(FACES, 2)], 3 * 2e-6),
    "mirror 2d": (2, [F("rectangle", x=0, y=0, width=1, height=0.5), F("mirror", plane="XZ", offset=1)], 1.0),
    "box": (3, [BOX(dx=1, dy=0.5, dz=0.2)], 0.1),
    "cylinder": (3, [F("cylinder", x=0, y=0, z=0, ax=0, ay=0.3, az=0.4, r=0.1)], PI * 0.01 * 0.5),
    "cone": (3, [F("cone", x=0, y=0, z=0, ax=0, ay=0, az=1, r1=0.2, r2=0.1)], PI * (0.04 + 0.02 + 0.01) / 3),
    "sphere": (3, [F("sphere", xc=1, yc=0, zc=0, r=0.3)], 4 / 3 * PI * 0.027),
    "torus": (3, [F("torus", xc=0, yc=0, zc=0, r1=0.5, r2=0.1)], 2 * PI ** 2 * 0.5 * 0.01),
    "extrude mid": (3, [F("extrude", sketch=holed, depth=0.02, mode="mid")], 0.02 * (0.01 - PI * 0.0004)),
    "extrude on XZ": (3, [F("extrude", sketch=rect_sketch(0, 0, 0.1, 0.05, "XZ", 0.3), depth=0.02,
                            reverse=True)], 1e-4),
    "revolve": (3, [F("revolve", sketch=rect_sketch(0.1, 0, 0.05, 0.2))], PI * (0.0225 - 0.01) * 0.2),
    "revolve quarter": (3, [F("revolve", sketch=rect_sketch(0.1, 0, 0.05, 0.2), angle=90)],
                        PI * (0.0225 - 0.01) * 0.2 / 4),
    "sweep": (3, [F("sweep", sketch=circle_sketch(0, 0, 0.05), path=line_sketch((0, 0), (0, 1), "XZ"))],
              PI * 0.0025),
    "loft": (3, [F("loft", sections=[rect_sketch(0, 0, 1, 1), rect_sketch(0, 0, 1, 1, offset=2)],
                   ruled=True)], 2.0),
    "rib": (3, [F("rib", sketch=line_sketch((0, 0), (0.1, 0)), thickness=0.002, depth=0.01)], 2e-6),
    "hole through": (3, [BOX(dx=0.02, dy=0.02, dz=0.01),
                         F("hole", sketch=points_sketch((0.01, 0.01), offset=0.01), end="through")],
                     4e-6 - PI * R6 ** 2 * 0.01),
    "hole blind cbore": (3, [BOX(dx=0.04, dy=0.04, dz=0.02),
                             F("hole", sketch=points_sketch((0.02, 0.02), offset=0.02), type="cbore", depth=0.01)],
                         3.2e-5 - PI * R6 ** 2 * 0.004 - PI * 0.0055 ** 2 * 0.006
                         - PI * R6 ** 3 / math.tan(math.radians(59)) / 3),
    "cad": (3, [imported(os.path.join(CAD, "holed_box.step"), 3)], (6000 - PI * 9 * 30) * 1e-9),
    "stl": (3, [imported(os.path.join(CAD, "cube.stl"), 3)], 1.0),
    "new bodies": (3, [BOX(), BOX("B2", "new", x=2)], 2.0),
    "cut pattern": (3, [BOX(dx=1, dy=0.2, dz=0.1),
                        F("cylinder", "Pin", "cut", x=0.2, y=0.1, z=-1, ax=0, ay=0, az=3, r=0.05),
                        F("pattern_linear", "Row", source="Pin", count=3, spacing=0.3)],
                    0.02 - 3 * PI * 0.0025 * 0.1),
    "circular pattern": (3, [F("cylinder", "Hub", x=0, y=0, z=0, ax=0, ay=0, az=1, r=0.5),
                             BOX("Lug", x=0.4, y=-0.1, dx=0.4, dy=0.2, dz=1),
                             F("pattern_circular", "Ring", source="Lug", count=4)],
                         PI * 0.25 + 4 * (0.08 - (0.25 * math.asin(0.2) + 0.1 * math.sqrt(0.24) - 0.08))),
    "mirror body": (3, [BOX(), F("mirror", plane="YZ")], 2.0),
    "fillet": (3, [BOX(), F("fillet", radius=0.1, edges=[[0.99, 0.99, -0.01, 1.01, 1.01, 1.01]])],
               1 - (1 - PI / 4) * 0.01),
    "chamfer": (3, [BOX(), F("chamfer", distance=0.1, edges=[[0.99, 0.99, -0.01, 1.01, 1.01, 1.01]])],
                1 - 0.005),
    "shell": (3, [BOX(), F("shell", thickness=0.1, faces=[[-0.01, -0.01, 0.99, 1.01, 1.01, 1.01]])],
              1 - 0.8 * 0.8 * 0.9),
    "reference plane": (3, [F("plane", "P1", "ref", distance=0.5),
                            F("extrude", sketch=rect_sketch(0, 0, 1, 1, "P1"), depth=0.25)], 0.25),
}


@pytest.mark.parametrize("case", list(CASES))
def test_every_kind_builds_to_its_volume(tmp_path, case):
    dim, feats, want = CASES[case]
    feats = [f() if callable(f) else dict(f, params=dict(f["params"])) for f in feats]
    geo, _ = G.geometry_from_spec(spec(*feats, dim=dim), dim)
    rel = 2e-3 if case == "naca" else 1e-6
    assert measure(geo, str(tmp_path)) == pytest.approx(want, rel=rel)


def test_extruded_2d_profile(tmp_path):
    g = spec(F("rectangle", x=0, y=0, width=1, height=0.5), F("disk", "D", "new", xc=2, yc=0, r=0.1, body_name=" D "),
             extrude={"on": True, "depth": 0.3, "layers": 0})
    geo, names = G.geometry_from_spec(g, 3)
    assert measure(geo, str(tmp_path)) == pytest.approx(0.3 * (0.5 + PI * 0.01))
    assert geo.bodies == {"Body 1": "s1", "D": "s2"}


def mesh_groups(geo, tmp_path, size, **options):
    keep = tmp_path / "m"
    geo.mesh(size, keep=str(keep), **options)
    m = meshio.read(keep / "geometry.msh")
    return m, set(m.field_data)


def test_names_of_a_box_with_a_slot(tmp_path):
    slot = F("extrude", "Slot 1", "cut", sketch=circle_sketch(0.5, 0.25, 0.1), mode="through")
    geo, names = G.geometry_from_spec(spec(BOX(dx=1, dy=0.5, dz=0.2), slot, up="y"), 3)
    assert names == ["left", "right", "bottom", "top", "back", "front", "slot_1"]
    _, groups = mesh_groups(geo, tmp_path, 0.1)
    assert groups >= set(names)


def test_names_of_user_entries_and_z_up(tmp_path):
    g = spec(F("extrude", sketch=rect_sketch(0, 0, 1, 1), depth=0.5),
             names=[{"name": "Left", "how": "x", "value": 0}, {"name": "Hot Face", "how": "box",
                                                                 "box": [-1, -1, 0.49, 2, 2, 0.51]}])
    geo, names = G.geometry_from_spec(g, 3)
    assert names == ["left", "hot_face", "right", "front", "back", "bottom", "top"]
    geo, names = G.geometry_from_spec(dict(g, auto_names=False), 3)
    assert names == ["left", "hot_face"]


@pytest.mark.parametrize("entry, message", [
    ({"name": "Hot Face", "how": "box", "box": [0, 0, 0, float("nan"), 1, 1]},
     "the boundary name 'Hot Face' has a box that is not six finite numbers "
     "(0.0, 0.0, 0.0, nan, 1.0, 1.0)"),
    ({"name": "far", "how": "box", "box": [0, 0, 0, "1e400", 1, 1]},
     "the boundary name 'far' has a box that is not six finite numbers (0.0, 0.0, 0.0, inf, 1.0, 1.0)"),
    ({"name": "wall", "how": "y", "value": float("-inf")},
     "the boundary name 'wall' has a plane y = -inf, which is not a finite number"),
])
def test_a_boundary_name_with_a_number_that_is_not_finite_is_refused_naming_it(entry, message):
    # the number went into the script as nan or inf: Gmsh failed on an unknown variable
    with pytest.raises(ValueError) as e:
        G.geometry_from_spec(spec(BOX(dx=1, dy=0.5, dz=0.2), names=[entry]), 3)
    assert str(e.value) == message


@pytest.mark.parametrize("user", ["Boundary", "face 1", "Domain"])
def test_a_name_the_mesh_makes_itself_is_refused(user):
    g = spec(BOX(dx=1, dy=0.5, dz=0.2), names=[{"name": user, "how": "x", "value": 0}])
    with pytest.raises(ValueError, match="is the name of a set the mesh makes itself"):
        G.geometry_from_spec(g, 3)


def test_a_cut_named_like_a_set_the_mesh_makes_names_no_boundary():
    slot = F("extrude", "Face 1", "cut", sketch=circle_sketch(0.5, 0.25, 0.1), mode="through")
    geo, names = G.geometry_from_spec(spec(BOX(dx=1, dy=0.5, dz=0.2), slot, up="y"), 3)
    assert names == ["left", "right", "bottom", "top", "back", "front"]


def test_tunnel_names_and_fluid_volume(tmp_path):
    body = BOX(dx=1, dy=0.5, dz=0.2)
    g = spec(body, didari={"on": True})
    geo, names = G.geometry_from_spec(g, 3)
    assert names == ["inlet", "outlet", "sides", "body"]
    ta, tb, _ = didari.box(np.zeros(3), np.array([1, 0.5, 0.2]), didari.settings(g), 3)
    want = float(np.prod(np.asarray(tb) - np.asarray(ta))) - 0.1
    assert measure(geo, str(tmp_path)) == pytest.approx(want, abs=1e-4)
    _, groups = mesh_groups(geo, tmp_path, 1.5)
    assert groups >= {"inlet", "outlet", "sides", "body"}


def test_tunnel_refusals():
    with pytest.raises(ValueError, match="QorDidari needs a free mesh"):
        G.geometry_from_spec(spec(F("rectangle", x=0, y=0, width=1, height=1), didari={"on": True},
                                  extrude={"on": True, "depth": 1, "layers": "2"}), 3)
    # the tunnel stands where the features made the body: Gmsh said only "boundary 'body'
    # selects nothing"
    turn = F("move", "Turn", body="Body 1", dx=0, dy=0, dz=0, angle=30, x=0, y=0, z=0, ax=0,
             ay=0, az=1, copy=False)
    with pytest.raises(ValueError) as e:
        G.geometry_from_spec(spec(BOX(), turn, didari={"on": True}), 3)
    assert str(e.value) == ("QorDidari puts the tunnel around the body where its shapes made "
                            "it, and 'Turn' moves the body from there: move its shapes instead, "
                            "or switch the tunnel off")
    G.geometry_from_spec(spec(BOX(), dict(turn, suppressed=True), didari={"on": True}), 3)
    G.geometry_from_spec(spec(BOX(), turn), 3)


def test_swept_plan_gives_hex8_layers(tmp_path):
    base = F("extrude", "Plate", sketch=rect_sketch(0, 0, 1, 0.5), depth=0.2)
    hole = F("extrude", "Bore", "cut", sketch=circle_sketch(0.5, 0.25, 0.1, offset=0.2), mode="through")
    g = spec(base, hole)
    assert G.sweep_plan(g, 3) == (base, [hole]) and G.single_extrusion(g, 3) is base
    assert G.extrusion_depth(base) == pytest.approx(0.2)
    geo, names = G.geometry_from_spec(g, 3, swept_layers=4)
    assert "bore" in names
    m, groups = mesh_groups(geo, tmp_path, 0.1, element="hex8", method="swept")
    assert {c.type for c in m.cells if c.dim == 3} == {"hexahedron"}
    zs = np.unique(np.round(m.points[:, 2], 9))
    assert len(zs) == 5 and groups >= {"bore", "bottom", "top"}
    with pytest.raises(ValueError, match="method='swept'"):
        geo.script(0.1, element="hex8", method="mapped")
    with pytest.raises(ValueError) as e:
        G.geometry_from_spec(spec(BOX(), BOX("B2", x=2)), 3, swept_layers=4)
    assert str(e.value) == "a swept mesh needs a part made by one extrusion (less holes right through it)"


@pytest.mark.parametrize("feats, extra, index, message", [
    ([dict(BOX("A"), suppressed=True), BOX("B"), F("extrude", "C", sketch={})], {}, 2,
     "sketch of 'C': the sketch is empty: draw at least one closed shape"),
    ([BOX("Box 1", dz=None)], {}, 0, "'Box 1' is missing a value"),
    ([{"name": "Box 1", "kind": "box", "params": {"x": 0, "y": 0, "z": 0, "dx": 1, "dy": 1}}], {}, 0,
     "'Box 1' is missing the value 'dz'"),
    ([BOX(), {"name": "holed_box", "kind": "cad", "op": "add", "params": {"bbox": [0, 0, 0, 1, 1, 1]}}],
     {}, 1, "'holed_box' is missing the value 'file'"),
    ([F("plane", "P", "ref"), F("fillet", "Fillet 1", radius=0.1), BOX()], {}, 1,
     "the first feature must make material (a shape, a sketch feature or an imported part)"),
    ([BOX(), F("fillet", "Fillet 1", radius=0.1)], {}, 1, "fillet 'Fillet 1': pick at least one edge"),
    ([BOX(), BOX("B", op="cut", x=0.5, dz=0.5), F("pattern_linear", "P", source="B", spacing=0)], {}, 2,
     "pattern 'P': at least 2 instances and a spacing other than 0"),
    ([BOX(), BOX("T", op="add"), dict(BOX("U"), params=dict(BOX()["params"], body="Nope"))], {}, 2,
     "'U': there is no body called 'Nope'"),
    ([BOX("First", op="cut"), BOX()], {}, 0, "the first shape ('First') must use the operation 'add'"),
    ([F("extrude", "E", sketch=rect_sketch(0, 0, 1, 1, "P9"), depth=1)], {}, 0,
     "the plane 'P9' is not defined before it is used"),
    # a hand-edited value of a later sketch feature: that feature is blamed, in a sentence
    ([BOX(), F("extrude", "Boss", sketch=rect_sketch(0, 0, 1, 1), depth="junk")], {}, 1,
     "'Boss' is missing a value or holds one that is not a number (could not convert"),
    ([BOX(), F("extrude", "Boss", sketch=rect_sketch(0, 0, 1, 1), depth="1e999")], {}, 1,
     "'Boss' is missing a value or holds one that is not a number (a size beyond the range"),
    ([BOX(), F("extrude", "Boss", sketch=rect_sketch(0, 0, 1, 1), depth=-0.5)], {}, 1,
     "'Boss': the extrusion depth must be greater than zero"),
    ([BOX(), F("rib", "Web", sketch=rect_sketch(0, 0, 1, 1), thickness="thin", depth=0.1)], {}, 1,
     "'Web' is missing a value or holds one that is not a number (could not convert"),
    # a pattern's or mirror's value of the wrong kind: Python's own words named no feature
    ([BOX(), F("pattern_linear", "Row", source="Box 1", count=3, spacing="wide")], {}, 1,
     "'Row' is missing a value or holds one that is not a number (could not convert"),
    ([BOX(), F("pattern_circular", "Ring", source="Box 1", count=3, angle="all")], {}, 1,
     "'Ring' is missing a value or holds one that is not a number (could not convert"),
    ([BOX(), F("mirror", "M", source="Box 1", offset="far")], {}, 1,
     "'M' is missing a value or holds one that is not a number (could not convert"),
    # a sketch record of the wrong form crashed the check with AttributeError or TypeError
    ([BOX(), F("extrude", "E", sketch="square", depth=1)], {}, 1,
     "'E': its sketch is not a record of entities"),
    ([BOX(), F("loft", "L", sections=[rect_sketch(0, 0, 1, 1), 7])], {}, 1,
     "'L': its sketch is not a record of entities"),
    ([BOX(), F("extrude", "E", sketch={"plane": "XY", "entities": ["junk"]}, depth=1)], {}, 1,
     "sketch of 'E': entity 1 of the sketch is not a record"),
    # reference points and hole choices of another form: a TypeError out of the build, or
    # Python's 'unhashable type'
    ([BOX(), F("axis", "A", "ref", p1=True, p2=[0, 0, 1]),
      F("pattern_circular", "R", source="Box 1", count=3, axis_ref="A")], {}, 1,
     "'A': its point 'p1' must be three numbers (x, y, z)"),
    ([BOX(), F("plane", "P", "ref", how="points", p1=[0, 0], p2=[1, 0, 0], p3=[0, 1, 0]),
      F("extrude", "E", sketch=rect_sketch(0, 0, 1, 1, "P"), depth=0.1)], {}, 1,
     "'P': its point 'p1' must be three numbers (x, y, z)"),
    # a plane name given as a list blamed the first feature (or the feature it named)
    ([BOX(), F("plane", "P", "ref", base=["Box 1"], distance=0.5),
      F("extrude", "E", sketch=rect_sketch(0, 0, 1, 1, "P"), depth=0.1)], {}, 1,
     "plane 'P': its base must be the name of one plane (XY, YZ, XZ or a plane feature before "
     "it); give that name as text"),
    ([BOX(), F("extrude", "E", sketch=rect_sketch(0, 0, 1, 1, ["XY"]), depth=0.1)], {}, 1,
     "'E': its sketch's plane must be the name of one plane"),
    # a plane or axis not before the feature using it (suppressed, or after it): that feature
    # is blamed, not the first feature nor the later one the sentence names
    ([BOX(), dict(F("plane", "Top", "ref", how="offset", base="XY", distance=0.5),
                  suppressed=True),
      F("extrude", "Boss", sketch=rect_sketch(0, 0, 1, 1, "Top"), depth=0.1)], {}, 2,
     "the plane 'Top' is not defined before it is used"),
    ([BOX(), F("extrude", "Boss", sketch=rect_sketch(0, 0, 1, 1, "Top's"), depth=0.1),
      F("plane", "Top's", "ref", how="offset", base="XY", distance=0.5)], {}, 1,
     "the plane 'Top's' is not defined before it is used"),
    ([BOX(), F("pattern_circular", "Ring", source="Box 1", count=3, axis_ref="Ä"),
      F("axis", "Ä", "ref", p1=[0, 0, 0], p2=[0, 0, 1])], {}, 1,
     "pattern 'Ring': the axis 'Ä' is not defined before it"),
    ([BOX(), F("hole", "H", "cut", sketch=points_sketch((0.5, 0.5), offset=1.0), size="M6",
               fit=[1], end="through")], {}, 1, "H: the fit must be close, normal or loose"),
    ([BOX(), F("hole", "H", "cut", sketch=points_sketch((0.5, 0.5), offset=1.0), size=["M6"],
               end="through")], {}, 1, "H: unknown hole size '['M6']'"),
    # a size OpenCASCADE takes as infinite was refused in its own words ("BRep_Builder::
    # Infinite parameter"), and far below that Gmsh cannot mesh the part
    ([BOX(dx=1e308, dy=1e308, dz=1e308)], {}, 0,
     "'Box 1' reaches 1e+308 m from the origin, beyond the 1,000 km a part may reach; give "
     "its sizes and place in metres"),
    ([BOX(), F("cylinder", "Far", x=2e6, y=0, z=0, ax=0, ay=0, az=1, r=0.1)], {}, 1,
     "'Far' reaches 2e+06 m from the origin, beyond the 1,000 km a part may reach")])
def test_feature_errors(feats, extra, index, message):
    with pytest.raises(G.FeatureError) as e:
        G.geometry_from_spec(spec(*feats, **extra), 3)
    assert e.value.index == index and str(e.value).startswith(message)


@pytest.mark.parametrize("g, message", [
    (spec(), "add at least one shape with the operation 'add'"),
    (spec(BOX(op="cut"), dict(BOX(), suppressed=True)), "add at least one shape with the operation 'add'"),
    (spec(BOX(dx=0, dy=0, dz=0)), "the geometry has zero size"),
    (lambda: spec(imported(os.path.join(CAD, "cube.stl"), 3), BOX()),
     "an STL surface must be the only item in the geometry (use STEP to combine parts)")])
def test_specification_errors(g, message):
    with pytest.raises(ValueError) as e:
        G.geometry_from_spec(g() if callable(g) else g, 3)
    assert str(e.value) == message and not isinstance(e.value, G.FeatureError)


def test_tolerances_and_through():
    geo, _ = G.geometry_from_spec(spec(BOX(x=-1, y=-1, dx=2, dy=2, dz=2)), 3)
    assert geo.size_hint == 2 and geo.tol == 1e-6 and geo.sel_tol == pytest.approx(2e-4)
    assert geo.through == pytest.approx(2 * math.sqrt(12) + 2)
    geo, _ = G.geometry_from_spec(spec(F("rectangle", x=0, y=0, width=0.05, height=0.01), dim=2), 2)
    assert geo.tol == pytest.approx(5e-7) and geo.sel_tol == pytest.approx(5e-6)


def test_hooks_see_stored_indices():
    seen = []

    class Hooks(G.BuildHooks):
        def after(self, index, f, geo, bodies):
            seen.append((index, f["name"], list(bodies)))

    feats = [BOX("A"), dict(BOX("S"), suppressed=True), BOX("B", op="new", x=3)]
    G.geometry_from_spec(spec(*feats), 3, hooks=Hooks())
    assert seen == [(0, "A", ["Body 1"]), (2, "B", ["Body 1", "Body 2"])]


def test_import_features():
    cube = G.import_feature(os.path.join(CAD, "cube.stl"), 3)
    assert cube["kind"] == "stl" and cube["params"]["info"] == "12 triangles, closed surface"
    assert cube["params"]["units"] == "m" and list(cube["params"])[-2:] == ["angle", "remesh"]
    faces = G.import_feature(FACES, 2, name="")
    assert faces["name"] == "three_faces" and faces["params"]["info"] == "3 faces, 12 edges"
    box = G.import_feature(os.path.join(CAD, "holed_box.step"), 3, name="Part")
    assert box["params"]["info"] == "1 solid, 7 faces, 15 edges" and "angle" not in box["params"]
    assert box["params"]["bbox"] == pytest.approx([0, 0, 0, 0.01, 0.02, 0.03], abs=1e-6)
    assert G._import_args({"scale": 0}) == {"units": "auto", "scale": 1.0, "heal": True, "angle": 40.0,
                                            "remesh": True}


@pytest.mark.parametrize("path, dim, message", [
    ("part.dxf", 3, "cannot import '.dxf' files (use .step, .stp, .iges, .igs, .brep, .brp, .stl)"),
    ("noextension", 3, "cannot import '' files"),
    ("missing.stl", 2, "an STL file describes a closed surface: use a 3D project"),
    (FACES, 3, "three_faces.step contains no solids (only faces): use a 2D project or a solid model"),
    (os.path.join(CAD, "holed_box.step"), 2, "holed_box.step contains solids: use a 3D project")])
def test_import_refusals(path, dim, message):
    with pytest.raises(ValueError) as e:
        G.import_feature(path, dim)
    assert str(e.value).startswith(message)


def test_open_geometry(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    geo = G.open_geometry(FACES)
    assert geo.dim == 2 and set(geo._names) == {"left", "right", "bottom", "top"}
    geo = G.open_geometry(os.path.join(CAD, "holed_box.step"), 3)
    assert set(geo._names) == {"left", "right", "bottom", "top", "back", "front"}
    shutil.copy(os.path.join(CAD, "cube.stl"), tmp_path / "cube.stl")
    g = spec(G.import_feature(str(tmp_path / "cube.stl"), 3))
    G.save_qvgeo(str(tmp_path / "Cube.QVGEO"), g, 3)
    assert G.open_geometry(str(tmp_path / "Cube.QVGEO")).dim == 3
    with pytest.raises(ValueError) as e:
        G.open_geometry(str(tmp_path / "Cube.QVGEO"), 2)
    assert str(e.value) == "Cube.QVGEO is a 3D geometry"
    with pytest.raises(ValueError, match="an STL file describes a closed surface"):
        G.open_geometry(str(tmp_path / "cube.stl"), 2)


# ---- shapes written as script text ----------------------------------------------------------

def lines_of(kind, q, dim=2):
    geo = geometry.Geometry(dim)
    shape = (G._add_2d if dim == 2 or kind in ("rectangle", "disk", "ellipse", "polygon", "sketch")
             else G._add_3d)(geo, kind, q)
    return geo._lines[2:], shape


@pytest.mark.parametrize("q, text", [
    ({"x": 0, "y": 0, "width": 2, "height": 1}, "Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}"),
    ({"x": 0, "y": 0, "width": 2, "height": 1, "radius": -1}, "Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}"),
    ({"x": 0, "y": 0, "width": 2, "height": 1, "radius": ""}, "Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0}"),
    ({"x": 0, "y": 0, "width": 2, "height": 1, "radius": 0.25}, "Rectangle(t) = {0.0, 0.0, 0.0, 2.0, 1.0, 0.25}")])
def test_rectangle_text(q, text):
    lines, shape = lines_of("rectangle", q, dim=3)
    assert text in lines[0] and shape.dim == 2


def test_disk_ellipse_and_sketch_text():
    lines, _ = lines_of("disk", {"xc": 1, "yc": 2, "r": 0.5})
    assert "Disk(t) = {1.0, 2.0, 0.0, 0.5, 0.5}" in lines[0]
    lines, _ = lines_of("ellipse", {"xc": 1, "yc": 2, "rx": 0.1, "ry": 0.3})
    assert "Disk(t) = {1.0, 2.0, 0.0, 0.3, 0.1}" in lines[0] and lines[1].startswith("Rotate {{0.0, 0.0, 1.0}, {1.0, 2.0, 0.0}")
    lines, _ = lines_of("ellipse", {"xc": 0, "yc": 0, "rx": 0.2, "ry": 0.2})
    assert len(lines) == 1
    s = rect_sketch(0, 0, 1, 1, "YZ", 0.5)
    q = {"sketch": s}
    geo = geometry.Geometry(2)
    G._add_2d(geo, "sketch", q)
    assert s["plane"] == "YZ" and s["offset"] == 0.5 and "Translate" not in " ".join(geo._lines)
    for call, kind, message in [(G._add_2d, "box", "'box' is not a 2D shape"),
                                (G._add_3d, "disk", "'disk' is not a 3D shape")]:
        with pytest.raises(ValueError) as e:
            call(geometry.Geometry(3), kind, {})
        assert str(e.value) == message


# ---- names -------------------------------------------------------------------------------------

def test_cut_and_copy_names():
    slot = F("extrude", "Slot", "cut", sketch=circle_sketch(0.1, 0.1, 0.02), mode="through")
    feats = [BOX(dx=1, dy=0.2, dz=0.1), slot, F("pattern_linear", "Row", source="Slot", count=3, spacing=0.3),
             F("hole", sketch=points_sketch((0.9, 0.1), offset=0.1), end="through", name=""),
             F("mirror", "Twin", source="Slot", plane="YZ", offset=0.5)]
    geo, names = G.geometry_from_spec(spec(*feats, up="y"), 3)
    assert names[6:] == ["slot", "hole", "row_1", "row_2", "twin"]
    hole_box = [float(v) for v in geo._names["hole"][0].split(", ")]
    assert hole_box[1] >= -1e-3 * 1.0 - 1e-3 and hole_box[4] <= 0.2 + 2.1e-3  # clipped to the part


def test_names_in_2d_and_face_entries():
    g = spec(F("rectangle", x=0, y=0, width=1, height=1),
             F("disk", "Bore", "cut", xc=0.5, yc=0.5, r=0.1), dim=2,
             names=[{"name": "Top", "how": "y", "value": 1}, {"name": "Seal", "how": "faces", "faces": [3, 1]}])
    geo, names = G.geometry_from_spec(g, 2)
    assert names == ["top", "seal", "left", "right", "bottom", "bore"]
    assert geo._names["bore"][0].endswith("-1.0, 0.601001, 0.601001, 1.0") and geo._faces["seal"] == [1, 3]
    geo, names = G.geometry_from_spec(g, 2, face_names=False)
    assert names == ["top", "left", "right", "bottom", "bore"] and not geo._faces
    g["names"].append({"name": "Odd", "how": "w"})
    with pytest.raises(ValueError, match="unknown way 'w'"):
        G.geometry_from_spec(g, 2)


def test_tunnel_floor_2d():
    g = spec(F("rectangle", x=0, y=0, width=1, height=0.2), dim=2, didari={"on": True, "floor": True})
    geo, names = G.geometry_from_spec(g, 2)
    assert names == ["inlet", "outlet", "sides", "floor", "body"] and len(geo._names["sides"]) == 1


# ---- the design session and parameters seams ----------------------------------------------

def test_without_session_picks_by_name_use_their_boxes(monkeypatch):
    monkeypatch.setattr(G, "_session_module", lambda: None)
    pick = {"name": "Box 1/edge", "box": [0.99, 0.99, -0.01, 1.01, 1.01, 1.01], "at": [1, 1, 0.5]}
    geo, _ = G.geometry_from_spec(spec(BOX(), F("fillet", radius=0.1, edges=[pick])), 3)
    assert geo.bodies == {"Body 1": "s2"}


def test_kernel_rerun_clears_the_session_and_passes_kernel_hooks(monkeypatch):
    calls = []

    class Lock:
        def __enter__(self):
            calls.append("lock")

        def __exit__(self, *exc):
            calls.append("unlock")

    class Session:
        build_lock = Lock()

        def clear(self):
            calls.append("clear")

    class Module:
        available = staticmethod(lambda: True)
        session = staticmethod(Session)

    class Hooks(G.BuildHooks):
        def picks(self, index, f, what, entries):
            calls.append(("picks", index, what))
            return None

    monkeypatch.setattr(G, "_session_module", lambda: Module)
    monkeypatch.setattr(G, "_kernel_hooks", lambda s, g: Hooks())
    pick = {"name": "e", "box": [0.99, 0.99, -0.01, 1.01, 1.01, 1.01]}
    G.geometry_from_spec(spec(BOX(), F("fillet", radius=0.1, edges=[pick])), 3)
    assert calls == ["lock", "clear", ("picks", 1, "edges"), "unlock"]
    calls.clear()
    G.geometry_from_spec(spec(BOX(), F("fillet", radius=0.1, edges=[pick])), 3, hooks=G.BuildHooks())
    assert calls == []


def test_parameters_are_applied_before_the_build(monkeypatch):
    seen = []
    monkeypatch.setattr(G, "_apply_parameters", lambda g: seen.append(len(g["features"])))
    G.geometry_from_spec(spec(BOX(), dict(BOX("S"), suppressed=True)), 3)
    assert seen == [2]
    monkeypatch.undo()
    g = spec(dict(BOX(), expr={"dx": {"text": "w / 2"}}))
    g["parameters"] = [{"name": "w", "expr": "3 m"}]
    G.geometry_from_spec(g, 3)
    assert g["features"][0]["params"]["dx"] == 1.5


@pytest.mark.parametrize("s_off, c_text, rollback, error", [
    (True, "w / 4", None, None),          # a suppressed feature's unknown name
    (False, "w / 4", 1, None),            # one after the rollback marker
    (True, "nope2", None, (2, "C: unknown name 'nope2'")),   # the index in the whole list
    (False, "w / 4", None, (1, "S: unknown name 'nope'")),
])
def test_expressions_of_features_left_out_stop_no_build(s_off, c_text, rollback, error):
    g = spec(dict(BOX("A"), expr={"dx": {"text": "w / 2"}}),
             dict(BOX("S", x=2), expr={"dx": {"text": "nope"}}, suppressed=s_off),
             dict(BOX("C", x=4), expr={"dx": {"text": c_text}}), rollback=rollback)
    g["parameters"] = [{"name": "w", "expr": "3 m"}]
    if error is not None:
        with pytest.raises(G.FeatureError) as e:
            G.geometry_from_spec(g, 3)
        assert (e.value.index, str(e.value)) == error
        return
    G.geometry_from_spec(g, 3)
    assert g["features"][0]["params"]["dx"] == 1.5
    # the features built take their values; one after the marker keeps its own
    assert g["features"][2]["params"]["dx"] == (0.75 if rollback is None else 1)


def test_open_geometry_is_a_package_name():
    import qorvane
    assert qorvane.open_geometry is G.open_geometry and "open_geometry" in dir(qorvane)
    assert G.open_geometry.__doc__.rstrip().endswith("Mesh it with .mesh(size=..., separate_faces=True).")


def _dome_plate(path):
    # a valid solid: a plate with a spherical dome, which sewing faces into solids breaks
    import gmsh
    gmsh.initialize(readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        occ.fuse([(3, occ.addBox(0, 0, 0, 20, 20, 2))], [(3, occ.addSphere(10, 10, 2, 2))])
        occ.synchronize()
        gmsh.option.setString("Geometry.OCCTargetUnit", "MM")
        gmsh.write(path)
    finally:
        gmsh.finalize()
    return path


def test_a_solid_is_counted_as_the_file_holds_it_and_repair_is_an_option(tmp_path, monkeypatch):
    monkeypatch.setenv("QORVANE_CACHE", str(tmp_path / "cache"))
    path = _dome_plate(str(tmp_path / "dome.step"))
    assert geometry.part_dimension(path) == 3 and geometry.part_dimension(FACES) == 2
    assert G.open_geometry(path, heal=False).dim == 3
    # with the repair on, the faces that sewing leaves loose are read again unsewn
    feature = G.import_feature(path, 3)
    assert feature["params"]["volumes"] == 1 and feature["params"]["heal"] is True


TOO_MANY = ("the geometry holds {n:,} features, more than the 1,000 one part may hold (Gmsh's "
            "time grows with the square of their number); repeat a shape with a pattern, or "
            "split the part")


@pytest.mark.parametrize("n", [1001, 100_000])
def test_a_geometry_of_more_features_than_a_part_may_hold_is_refused_before_gmsh(n, tmp_path):
    # a file of 100,000 boxes (5 MB) held Gmsh for ten minutes before the run failed
    boxes = [BOX(f"Box {i}", x=2 * i) for i in range(n)]
    g = spec(*boxes)
    message = TOO_MANY.format(n=n)
    assert G.geometry_problems(g) == [message]
    with pytest.raises(ValueError) as e:
        G.geometry_from_spec(g, 3)
    assert str(e.value) == message
    # the geometry file's reader, and the project's on the window's and a script's path
    path = tmp_path / "many.qvgeo"
    path.write_text(json.dumps({"format": G.FORMAT, "version": G.VERSION, "dim": 3,
                                "geometry": g}))
    with pytest.raises(G.GeometryFileError) as e:
        G.load_qvgeo(str(path))
    assert e.value.reason == message
    from qorvane.gui import project as P
    from qorvane.study import Study

    p = P.new_project("static", 3)
    p["geometry"].update(g, source="build")
    assert P.form_problems(p) == ["the geometry: " + message]
    with Study.from_project(p) as s, pytest.raises(ValueError) as e:
        s.mesh(size=1.0)
    assert message in str(e.value)
    # the most a part may hold still builds
    G.geometry_from_spec(spec(*boxes[:1000]), 3)


def test_a_build_while_another_thread_imports_the_cad_kernel_asks_nothing_of_it():
    # The window imports the CAD kernel on first use of the Design workspace, which can
    # fall while a mesh is built in a worker thread: the build must not read the kernel
    # half made ("partially initialized module ... has no attribute 'stopped_feature'").
    import os
    import subprocess
    import sys
    import textwrap
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = textwrap.dedent("""
        import threading
        from qorvane import geostore
        errors, go, done = [], threading.Event(), threading.Event()
        def poll():
            go.set()
            while not done.is_set():
                try:
                    geostore._stopped_feature({"features": []}, 3)
                except Exception as e:
                    errors.append(repr(e))
                    return
        t = threading.Thread(target=poll)
        t.start()
        go.wait()
        import qorvane.cad.kernel
        done.set()
        t.join()
        print(errors)
    """)
    out = subprocess.run([sys.executable, "-c", code], cwd=root, capture_output=True, text=True,
                         env=dict(os.environ, PYTHONPATH=root), timeout=120, check=True).stdout
    assert out.strip() == "[]"
