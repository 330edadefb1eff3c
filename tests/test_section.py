import math

import numpy as np
import pytest

from qorvane import section
from tests._mesh_stand_in import StandInMesh, cube_grid

CORNER_TET = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]


def tet(nodes):
    return StandInMesh(np.array(nodes, float), [("tet4", [[0, 1, 2, 3]])], dim=3)


def two_hexes():
    nodes = [(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1, 2)]

    def n(x, y, z):
        return nodes.index((x, y, z))

    cells = [[n(i, 0, 0), n(i + 1, 0, 0), n(i + 1, 1, 0), n(i, 1, 0),
              n(i, 0, 1), n(i + 1, 0, 1), n(i + 1, 1, 1), n(i, 1, 1)] for i in (0, 1)]
    return StandInMesh(np.array(nodes, float), [("hex8", cells)], dim=3)


def test_single_tet_one_positive_corner():
    s = section.cut(tet(CORNER_TET), axis="x", value=0.5)
    assert s.points.tolist() == [[0.5, 0, 0], [0.5, 0.5, 0], [0.5, 0, 0.5]]
    assert s.edge_nodes.tolist() == [[0, 1], [1, 2], [1, 3]]
    assert s.weights.tolist() == [0.5, 0.5, 0.5]
    assert [p.tolist() for p in s.polygons] == [[0, 1, 2]]
    assert s.cells.tolist() == [0]
    assert s.area == pytest.approx(0.125)


def test_single_tet_quadrilateral_is_ordered_by_angle():
    s = section.cut(tet([(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 1)]), axis="x", value=0.5)
    assert s.points.tolist() == [[0.5, 0, 0], [0.5, 0.5, 0.5], [0.5, 0.5, 0], [0.5, 1, 0.5]]
    assert s.edge_nodes.tolist() == [[0, 1], [0, 3], [1, 2], [2, 3]]
    assert s.weights.tolist() == [0.5] * 4
    assert [p.tolist() for p in s.polygons] == [[1, 0, 2, 3]]
    assert s.polygons[0].dtype == np.int_ and s.cells.dtype == np.int_


@pytest.mark.parametrize("element", ["tet4", "hex8", "tet10"])
@pytest.mark.parametrize("n", [1, 2, 3])
@pytest.mark.parametrize("normal, area", [
    ((0, 0, 1), 1.0),
    ((1, 1, 0), math.sqrt(2.0)),
    ((1, 2, 0), math.sqrt(1.25)),
    ((1, 1, 1), 3.0 * math.sqrt(3.0) / 4.0),
    ((-2, -2, -2), 3.0 * math.sqrt(3.0) / 4.0),
])
def test_unit_cube_cut_through_its_centre(element, n, normal, area):
    mesh = cube_grid(n, element)
    s = section.cut(mesh, point=(0.5, 0.5, 0.5), normal=normal)
    assert s.area == pytest.approx(area, rel=1e-10)
    unit = np.array(normal, float) / np.linalg.norm(normal)
    # Every point lies in the plane and within the cube.
    assert np.abs((s.points - 0.5) @ unit).max() < 1e-9
    assert s.points.min() >= -1e-12 and s.points.max() <= 1 + 1e-12
    # A linear field is reproduced exactly, and integrates to its centroid value times area.
    f = 2.0 * mesh.nodes[:, 0] - 3.0 * mesh.nodes[:, 1] + 0.5 * mesh.nodes[:, 2] + 4.0
    v, where = s.values(f)
    assert where == "point"
    assert v == pytest.approx(2 * s.points[:, 0] - 3 * s.points[:, 1] + 0.5 * s.points[:, 2]
                              + 4.0)
    assert s.integral(f) == pytest.approx((1.0 - 1.5 + 0.25 + 4.0) * area)
    assert s.integral(np.ones(mesh.n_cells)) == pytest.approx(area)


def test_quadrilaterals_turn_counter_clockwise_about_the_normal():
    normal = np.array([1.0, 2.0, 0.5])
    s = section.cut(cube_grid(2, "hex8"), point=(0.4, 0.5, 0.5), normal=normal)
    unit = normal / np.linalg.norm(normal)
    quads = [p for p in s.polygons if len(p) == 4]
    assert quads
    for p in quads:
        q = s.points[p]
        turn = sum(np.cross(q[i] - q[0], q[i + 1] - q[0]) @ unit for i in (1, 2))
        assert turn > 0


def test_tet10_cuts_like_its_corners():
    s4 = section.cut(cube_grid(2, "tet4"), point=(0.3, 0.5, 0.6), normal=(1, 0.3, 0.2))
    s10 = section.cut(cube_grid(2, "tet10"), point=(0.3, 0.5, 0.6), normal=(1, 0.3, 0.2))
    assert np.array_equal(s4.points, s10.points) and np.array_equal(s4.weights, s10.weights)
    assert [p.tolist() for p in s4.polygons] == [p.tolist() for p in s10.polygons]


def test_shared_face_points_are_made_once():
    mesh = two_hexes()
    s = section.cut(mesh, point=(1.0, 0.5, 0.5), normal=(0.3, 1.0, 0.0))
    assert len(set(s.cells.tolist())) == 2
    pairs = [tuple(e) for e in s.edge_nodes.tolist()]
    assert len(pairs) == len(set(pairs))
    shared = {mesh.nodes.tolist().index([1.0, y, z]) for y in (0, 1) for z in (0, 1)}
    on_face = [k for k, (a, b) in enumerate(pairs) if a in shared and b in shared]
    assert on_face
    for k in on_face:
        users = {int(s.cells[i]) for i, p in enumerate(s.polygons) if k in p.tolist()}
        assert users == {0, 1}


def test_nodes_on_the_plane_count_as_positive():
    mesh = cube_grid(2, "hex8")
    s = section.cut(mesh, axis="x", value=0.5)
    assert s.area == pytest.approx(1.0, abs=1e-9)
    # Only the cells left of the plane (x < 0.5) give polygons there.
    centres = {i: mesh.nodes[c].mean(axis=0) for i, c in
               zip(mesh.cells_by_type()["hex8"][1], mesh.cells_by_type()["hex8"][0])}
    assert all(centres[int(c)][0] < 0.5 for c in s.cells)
    assert np.abs(s.points[:, 0] - 0.5).max() < 1e-11


@pytest.mark.parametrize("element", ["hex8", "tet4"])
@pytest.mark.parametrize("axis", ["x", "y", "z"])
@pytest.mark.parametrize("value", [0.0, 1.0])
def test_a_plane_on_an_outer_face_cuts_that_face(element, axis, value):
    # the lowest face gave an empty section ("does not cut the model"), the highest its area
    mesh = cube_grid(2, element)
    s = section.cut(mesh, axis=axis, value=value)
    k = "xyz".index(axis)
    f = 1.0 + mesh.nodes @ np.array([2.0, 3.0, 4.0])
    assert s.area == pytest.approx(1.0, abs=1e-9)
    assert s.integral(f) == pytest.approx(1.0 + 4.5 - [2, 3, 4][k] / 2 + [2, 3, 4][k] * value,
                                          abs=1e-9)
    assert np.abs(s.points[:, k] - value).max() < 1e-11


@pytest.mark.parametrize("shift, positive", [(0.0, True), (1e-13, True), (-1e-12, False)])
def test_tolerance_boundary(shift, positive):
    # Node 3 sits at the given distance from the plane z = 0; the span is 1 (to within the
    # shift), so the tolerance is 1e-12.
    nodes = [(0, 0, -1), (1, 0, -1), (0, 1, -1), (0, 0, shift)]
    s = section.cut(tet(nodes), axis="z", value=0.0)
    assert s.empty is not positive
    if positive:
        assert s.points[:, 2] == pytest.approx(0.0, abs=2e-12)


def test_plane_missing_the_mesh_gives_an_empty_section():
    s = section.cut(tet(CORNER_TET), axis="x", value=5.0)
    assert s.empty and s.polygons == [] and s.cells.shape == (0,)
    assert s.points.shape == (0, 3) and s.edge_nodes.shape == (0, 2) and s.weights.shape == (0,)


def test_mesh_with_cells_that_cannot_be_cut():
    mesh = StandInMesh(np.array(CORNER_TET, float),
                       [("tri3", [[0, 1, 2]]), ("tet4", [[0, 1, 2, 3]]), ("line2", [[0, 3]])],
                       dim=3)
    s = section.cut(mesh, axis="x", value=0.5)
    assert s.cells.tolist() == [1]


@pytest.mark.parametrize("kwargs, message", [
    ({"point": (0, 0, 0)}, "give axis and value, or point and normal"),
    ({"normal": (0, 0, 1)}, "give axis and value, or point and normal"),
    ({}, "give axis and value, or point and normal"),
    ({"point": (0, 0, 0), "normal": (0, 0, 0)}, "the plane normal must have a non-zero"),
    ({"point": (0, 0, 0), "normal": (0, float("nan"), 1)},
     "the plane normal must have a non-zero"),
    ({"point": (0, 0), "normal": (0, 0, 1)}, "the plane point and normal need three"),
    ({"point": (float("nan"), 0, 0), "normal": (0, 0, 1)}, "the plane point must have finite"),
    ({"point": (0, 0, float("inf")), "normal": (0, 0, 1)}, "the plane point must have finite"),
])
def test_bad_planes_are_refused(kwargs, message):
    with pytest.raises(ValueError, match="^" + message):
        section.cut(tet(CORNER_TET), **kwargs)


def test_2d_meshes_are_refused_first():
    flat = StandInMesh([(0, 0), (1, 0), (0, 1)], [("tri3", [[0, 1, 2]])])
    for kwargs in ({"axis": "x"}, {}, {"axis": "Q"}):
        with pytest.raises(ValueError, match="^sections are for 3D meshes$"):
            section.cut(flat, **kwargs)


def test_axis_form_wins_and_upper_case_axis_fails():
    s = section.cut(tet(CORNER_TET), axis="x", value=0.5, point=(0, 0, 0.2), normal=(0, 0, 1))
    assert s.normal.tolist() == [1, 0, 0] and s.point.tolist() == [0.5, 0, 0]
    with pytest.raises(KeyError):
        section.cut(tet(CORNER_TET), axis="X", value=0.5)


def test_normal_length_does_not_matter():
    a = section.cut(cube_grid(2, "tet4"), point=(0, 0, 0.3), normal=(0, 0, 5))
    b = section.cut(cube_grid(2, "tet4"), point=(0, 0, 0.3), normal=(0, 0, 1))
    assert a.normal.tolist() == [0, 0, 1]
    assert np.array_equal(a.points, b.points)


def test_fresh_section():
    mesh = tet(CORNER_TET)
    s = section.Section(mesh, [0, 0, 0], [0, 0, 2])
    assert s.empty and s.normal.tolist() == [0, 0, 1]
    tris, owner = s.triangles()
    assert tris.shape == (0, 3) and owner.shape == (0,)
    assert s.area == 0.0 and s.integral("anything") == 0.0
    assert s.plane_coords().shape == (0, 2)
    assert s.values(np.zeros(4))[0].shape == (0,) and s.values(np.zeros(4))[1] == "point"
    assert s.values(np.zeros((4, 3)))[0].shape == (0, 3)
    assert s.values([7.0])[1] == "polygon" and s.values([7.0])[0].shape == (0,)


def test_values_of_fields():
    mesh = tet(CORNER_TET)
    s = section.cut(mesh, axis="x", value=0.25)
    vec = np.arange(12.0).reshape(4, 3)
    v, where = s.values(vec)
    assert where == "point" and v.shape == (3, 3)
    w = s.weights[:, None]
    a, b = vec[s.edge_nodes[:, 0]], vec[s.edge_nodes[:, 1]]
    assert v == pytest.approx((1 - w) * a + w * b)
    linear = mesh.nodes * [1.0, 2.0, 3.0] + 1.0
    assert s.values(linear)[0] == pytest.approx(s.points * [1.0, 2.0, 3.0] + 1.0)
    assert s.values([3.0])[0].tolist() == [3.0]
    with pytest.raises(ValueError, match="^the field has neither one value per node nor one "
                                         "per cell$"):
        s.values(np.zeros(5))
    with pytest.raises(ValueError, match="neither"):
        s.integral(np.zeros(5))
    with pytest.raises(ValueError, match="^integral needs a scalar field"):
        s.integral(vec)


@pytest.mark.parametrize("field, message", [
    (np.ma.array([0.0, 1.0, 2.0, 3.0], mask=[0, 1, 0, 0]),
     "a value of the field has 1 masked entries, which hold no value: give every entry a number "
     "(numpy.ma.filled(values, x))"),
    (["0", "\u0661", "2", "3"], "a value of the field must be a number, not str '\u0661'"),
    (np.array([1j, 0, 2, 3]), "a value of the field must be a number, not complex 1j"),
])
def test_a_field_value_that_is_no_number_is_refused(field, message):
    # NumPy's conversion interpolated the value hidden under a mask, read digits of other
    # scripts and cut complex values to their real part with a warning
    s = section.cut(tet(CORNER_TET), axis="x", value=0.25)
    with pytest.raises((TypeError, ValueError)) as e:
        s.values(field)
    assert str(e.value) == message
    assert s.values(["0", "1", "2", "3"])[0] == pytest.approx(s.values([0.0, 1, 2, 3])[0])


def test_node_fields_win_on_equal_counts():
    mesh = StandInMesh(np.array(CORNER_TET, float), [("tet4", [[0, 1, 2, 3]] * 4)], dim=3)
    assert section.cut(mesh, axis="x", value=0.5).values(np.zeros(4))[1] == "point"


def test_triangles_fan_out():
    s = section.Section(tet(CORNER_TET), [0, 0, 0], [0, 0, 1])
    s.points = np.zeros((9, 3))
    s.polygons = [np.array([4, 5, 6, 7]), np.array([0, 1, 2]), np.array([0, 1, 2, 3, 8])]
    tris, owner = s.triangles()
    assert tris.tolist() == [[4, 5, 6], [4, 6, 7], [0, 1, 2], [0, 1, 2], [0, 2, 3], [0, 3, 8]]
    assert owner.tolist() == [0, 0, 1, 2, 2, 2]


def test_plane_coords():
    mesh = cube_grid(2, "hex8")
    s = section.cut(mesh, point=(0.2, 0.3, 0.4), normal=(0, 0, 1))
    p = s.points
    assert np.array_equal(s.plane_coords("z"), p[:, :2])
    assert s.plane_coords() == pytest.approx(np.column_stack([p[:, 1] - 0.3, -(p[:, 0] - 0.2)]))
    assert s.plane_coords("Z") == pytest.approx(s.plane_coords())
    s = section.cut(mesh, point=(0.6, 0.3, 0.4), normal=(1, 0, 0))
    p = s.points
    assert s.plane_coords() == pytest.approx(np.column_stack([-(p[:, 1] - 0.3),
                                                              -(p[:, 2] - 0.4)]))
    assert np.array_equal(s.plane_coords("x"), p[:, 1:])
    # The basis is right-handed with the normal and keeps lengths.
    s = section.cut(mesh, point=(0.5, 0.5, 0.5), normal=(1, 1, 1))
    uv = s.plane_coords()
    for i, j in ((0, 1), (2, 5), (3, 7)):
        assert np.linalg.norm(uv[i] - uv[j]) == pytest.approx(np.linalg.norm(s.points[i] -
                                                                             s.points[j]))
    tris, _ = s.triangles()
    a, b, c = uv[tris[:, 0]], uv[tris[:, 1]], uv[tris[:, 2]]
    signed = 0.5 * ((b - a)[:, 0] * (c - a)[:, 1] - (b - a)[:, 1] * (c - a)[:, 0])
    assert np.abs(signed).sum() == pytest.approx(s.area)
