"""The QorDyn engine one step at a time: scene settings, bodies and materials, outer
facets, preparation and time step, element forces, floor and body contact, the
contact search, the run loop and its results. The physics of whole runs is in
test_qordyn_physics.py; the small mesh builders here serve both."""

import itertools
import math

from decimal import Decimal

import numpy as np
import pytest

from qorvane import qordyn
from qorvane.qordyn import Body, Result, Scene, boundary_facets, material_props

SOFT = {"E": 1e6, "nu": 0.25, "density": 1000.0}          # lambda = mu = 4e5 Pa
TRI = [[0.0, 0.0], [1.0, 0.0], [0.0, 1.0]]
TET_X = [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
TRI_X = [[0, 0], [1, 0], [0, 1]]


def box_tets(nx, ny, nz, size=(1.0, 1.0, 1.0), origin=(0.0, 0.0, 0.0)):
    """A box of nx * ny * nz cubes, each split into six tetrahedra the same way."""
    axes = [np.linspace(0.0, s, n + 1) for s, n in zip(size, (nx, ny, nz))]
    X = np.stack(np.meshgrid(*axes, indexing="ij"), -1).reshape(-1, 3) + np.asarray(origin)
    I, J, K = (a.ravel() for a in np.meshgrid(np.arange(nx), np.arange(ny), np.arange(nz),
                                              indexing="ij"))

    def nid(i, j, k):
        return (i * (ny + 1) + j) * (nz + 1) + k

    cells = []
    for perm in itertools.permutations(range(3)):
        corner = np.zeros(3, dtype=int)
        path = [corner.copy()]
        for a in perm:
            corner[a] = 1
            path.append(corner.copy())
        cells.append(np.stack([nid(I + o[0], J + o[1], K + o[2]) for o in path], 1))
    return X, np.vstack(cells)


def rect_tris(nx, ny, size=(1.0, 1.0), origin=(0.0, 0.0)):
    """A rectangle of nx * ny squares, each split into two triangles."""
    xs = np.linspace(0.0, size[0], nx + 1) + origin[0]
    ys = np.linspace(0.0, size[1], ny + 1) + origin[1]
    X = np.stack(np.meshgrid(xs, ys, indexing="ij"), -1).reshape(-1, 2)
    I, J = (a.ravel() for a in np.meshgrid(np.arange(nx), np.arange(ny), indexing="ij"))

    def nid(i, j):
        return i * (ny + 1) + j

    a, b, c, d = nid(I, J), nid(I + 1, J), nid(I + 1, J + 1), nid(I, J + 1)
    return X, np.vstack([np.stack([a, b, c], 1), np.stack([a, c, d], 1)])


def tet_scene(material=SOFT):
    s = Scene(3)
    s.add_mesh("t", TET_X, [[0, 1, 2, 3]], material)
    return s


def two_boxes_3d(gap=0.01):
    s = Scene(3)
    X, C = box_tets(1, 1, 1, size=(0.1, 0.1, 0.1))
    s.add_mesh("a", X, C, SOFT)
    s.add_mesh("b", X + [0.1 + gap, 0, 0], C, SOFT)
    return s


# ---------------------------------------------------------------------------------------
# Scene settings

@pytest.mark.parametrize("dim", [1, 4, 0])
def test_scene_refuses_other_dimensions(dim):
    with pytest.raises(ValueError, match="^dim is 2 or 3$"):
        Scene(dim)


def test_new_scene_defaults():
    s = Scene()
    assert s.dim == 3 and s.bodies == [] and not s.ground_on
    assert list(s.g) == [0.0, 0.0, 0.0]
    assert (s.ground_level, s.ground_friction, s.friction, s.damping, s.thickness) == \
        (0.0, 0.3, 0.2, 0.05, 1.0)
    assert s._prepared is None
    assert (qordyn.KAPPA, qordyn.COURANT) == (0.2, 0.5)


@pytest.mark.parametrize("dim, given, kept", [
    (2, None, [0.0, -9.81]),
    (3, None, [0.0, 0.0, -9.81]),
    # a z of 0 in 2D is the vector in the plane
    (2, (0, -9.81, 0), [0.0, -9.81]),
    (3, np.array([1, 2, 3]), [1.0, 2.0, 3.0]),
])
def test_gravity(dim, given, kept):
    s = Scene(dim)
    assert s.gravity(given) is s
    assert list(s.g) == kept


@pytest.mark.parametrize("dim, call, message", [
    # the z component was left out: a 2D scene under (0, 0, -9.81) had no gravity (the
    # window's run refuses it)
    (2, lambda s: s.gravity((0, 0, -9.81)), "gravity has the z component -9.81, which a 2D "
     "scene has no direction for: give 2 components, or 0 for z"),
    (2, lambda s: s.add_mesh("d", TRI_X, [[0, 1, 2]], SOFT, velocity=(1, 0, 7)),
     "velocity has the z component 7, which a 2D scene has no direction for: give 2 "
     "components, or 0 for z"),
    (2, lambda s: s.move("t", (1, 1, 9)), "the shift has the z component 9, which a 2D scene "
     "has no direction for: give 2 components, or 0 for z"),
    # a fourth component was left out unsaid
    (3, lambda s: s.gravity((1, 2, 3, 4)), "gravity has 4 components [1.0, 2.0, 3.0, 4.0], more "
     "than a scene has directions for: give 3"),
    (3, lambda s: s.move("t", (1, 2, 3, 4)), "the shift has 4 components [1.0, 2.0, 3.0, 4.0], "
     "more than a scene has directions for: give 3"),
])
def test_a_vector_a_scene_has_no_direction_for_is_refused(dim, call, message):
    s = Scene(dim).gravity()
    s.add_mesh("t", TRI_X if dim == 2 else TET_X, [list(range(dim + 1))], SOFT)
    g, x = list(s.g), s._X[0].tolist()
    with pytest.raises(ValueError) as e:
        call(s)
    assert str(e.value) == message
    assert (list(s.g), s._X[0].tolist(), len(s.bodies)) == (g, x, 1)


def test_gravity_refuses_bad_vectors_and_keeps_the_old_one():
    s = Scene(3).gravity()
    with pytest.raises(ValueError, match="gravity needs 3 components"):
        s.gravity((0, -9.81))
    with pytest.raises(ValueError):
        s.gravity(("a", 0, 0))
    assert list(s.g) == [0.0, 0.0, -9.81]


def test_ground_chains_and_converts():
    s = Scene().ground().gravity()
    assert s.ground_on and s.ground_level == 0.0 and s.ground_friction == 0.3
    s.ground(1, 0)
    assert isinstance(s.ground_level, float) and (s.ground_level, s.ground_friction) == (1.0, 0.0)
    with pytest.raises((TypeError, ValueError)):
        s.ground("x", 0.5)
    assert (s.ground_level, s.ground_friction) == (1.0, 0.0)
    s.ground(-2.0, 0.4, on=False)
    assert not s.ground_on and s.ground_level == -2.0 and s.friction == 0.2


# ---------------------------------------------------------------------------------------
# Materials

def test_material_props_of_a_mapping_and_lame_constants():
    p = material_props({"E": 2e11, "nu": 0.3, "density": 7850, "colour": "grey"})
    assert p == {"E": 2e11, "nu": 0.3, "density": 7850.0, "name": ""}
    assert list(p) == ["E", "nu", "density", "name"]
    s = Scene(3)
    s.add_mesh("s", TET_X, [[0, 1, 2, 3]], p)
    lam, mu, rho = s._mat[0][0]
    assert lam == pytest.approx(1.1538461538e11) and mu == pytest.approx(7.6923076923e10)
    assert rho == 7850.0


@pytest.mark.parametrize("E, rho", [
    (7e10, 1e-300), (1e308, 1e-10),
    # a whole number beyond the doubles failed in float()'s words: "int too large to convert
    # to float"
    (10 ** 400, 1000)])
def test_a_time_step_beyond_the_range_of_numbers_is_refused_in_words(E, rho):
    # the step came out as 0 s and the run failed with ZeroDivisionError
    s = tet_scene({"E": E, "nu": 0.3, "density": rho})
    for call in (s.time_step, lambda: s.run(1e-3)):
        with pytest.raises(ValueError, match=r"^the stable time step works out as 0 s: the "
                                             r"elastic modulus over the density of a body is "
                                             r"beyond the range of numbers; check the "
                                             r"materials$"):
            call()


@pytest.mark.parametrize("E, nu, rho", [
    (1e9, 0.5, 1000), (1e9, -1.0, 1000), (0.0, 0.3, 1000), (1e9, 0.3, 0.0),
    (float("nan"), 0.3, 1000), (1e9, float("nan"), 1000), (1e9, 0.3, float("nan")),
])
def test_material_props_refuses_bad_constants(E, nu, rho):
    with pytest.raises(ValueError, match=r"^material 'x' needs E > 0, -1 < nu < 0\.5 and a density$"):
        material_props({"E": E, "nu": nu, "density": rho, "name": "x"})


@pytest.mark.parametrize("nu", [0.4999, -0.999])
def test_material_props_accepts_nu_near_the_limits(nu):
    assert material_props({"E": 1.0, "nu": nu, "density": 1.0})["nu"] == nu


def test_material_props_reads_texts_of_numbers():
    # as a project file holds them
    p = material_props({"E": "2e11", "nu": " 0.3 ", "density": "7850"})
    assert (p["E"], p["nu"], p["density"]) == (2e11, 0.3, 7850.0)


@pytest.mark.parametrize("m", [
    {"E": 1.0, "nu": 0.3, "name": "x"}, {"E": 1.0, "nu": 0.3, "density": None, "name": "x"},
    {"E": "", "nu": 0.3, "density": 1.0, "name": "x"},
    # texts float() read, which a project's check refuses: digits of other scripts, a bool
    {"E": "\u0661e7", "nu": 0.3, "density": 1.0, "name": "x"},
    {"E": 1e7, "nu": 0.3, "density": "\uff11\uff10\uff10\uff10", "name": "x"},
    {"E": True, "nu": 0.3, "density": 1.0, "name": "x"},
    # a composite ply chosen for a body in the window: the run ended in a TypeError
    # traceback
    {"E1": 4e10, "E2": 1e10, "nu12": 0.3, "G12": 5e9, "density": 1800.0, "name": "x"},
])
def test_material_props_missing_or_absent_values(m):
    with pytest.raises(ValueError, match=r"^material 'x' needs E > 0, -1 < nu < 0\.5 and a density$"):
        material_props(m)


def test_material_props_by_library_name():
    from qorvane import materials

    exact = material_props("Structural steel (S275 / A36 type)")
    assert exact["name"] == "Structural steel (S275 / A36 type)" and exact["E"] > 1e11
    assert material_props("aluminium 6061")["name"] == "Aluminium alloy 6061-T6"
    assert material_props("")["name"] == materials.solids()[0]["name"]
    with pytest.raises(KeyError, match="no library material 'unobtainium 9'"):
        material_props("unobtainium 9")


# ---------------------------------------------------------------------------------------
# Boundary facets

@pytest.mark.parametrize("cells, X, expected", [
    ([[0, 1, 2, 3]], TET_X, [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]),
    ([[1, 0, 2, 3]], TET_X, [[0, 2, 1], [3, 0, 1], [3, 2, 0], [2, 3, 1]]),
    ([[0, 1, 2]], TRI_X, [[0, 1], [2, 0], [1, 2]]),
    ([[0, 1, 2], [0, 2, 3]], [[0, 0], [1, 0], [1, 1], [0, 1]], [[0, 1], [3, 0], [1, 2], [2, 3]]),
    # a cell listed twice has no outer facet; a facet of three cells is not outer
    ([[0, 1, 2], [0, 1, 2]], TRI_X, []),
    ([[0, 1, 2], [0, 1, 3], [0, 1, 4]], [[0, 0], [1, 0], [0, 1], [0.5, 1], [1, 1]],
     [[2, 0], [3, 0], [4, 0], [1, 2], [1, 3], [1, 4]]),
    # a cell of no volume keeps the table's order
    ([[0, 1, 2]], [[0, 0], [1, 0], [2, 0]], [[0, 1], [2, 0], [1, 2]]),
])
def test_boundary_facets_table(cells, X, expected):
    out = boundary_facets(np.array(cells), np.array(X, dtype=float))
    assert out.tolist() == expected


def test_boundary_facets_empty_and_unused_nodes():
    out = boundary_facets(np.zeros((0, 4), dtype=np.int64), np.zeros((0, 3)))
    assert out.shape == (0, 3) and out.dtype == np.int64
    X = [[9, 9], [0, 0], [1, 0], [0, 1]]
    assert 0 not in boundary_facets(np.array([[1, 2, 3]]), np.array(X, float))


def test_boundary_facets_of_a_square_run_counter_clockwise():
    X, C = rect_tris(3, 2)
    rng = np.random.default_rng(1)
    C = np.array([rng.permutation(c) for c in C])         # orientation no matter
    fac = boundary_facets(C, X)
    t = X[fac[:, 1]] - X[fac[:, 0]]
    n = np.stack([t[:, 1], -t[:, 0]], 1)
    mid = 0.5 * (X[fac[:, 0]] + X[fac[:, 1]])
    assert len(fac) == 10
    assert np.all(np.einsum("ij,ij->i", n, mid - [0.5, 0.5]) > 0)
    # the divergence theorem gives the area
    assert np.sum(np.einsum("ij,ij->i", mid, n)) / 2 == pytest.approx(1.0)


# ---------------------------------------------------------------------------------------
# Bodies

def test_add_mesh_orients_cells_and_numbers_bodies_on():
    s = Scene(3)
    X, C = box_tets(1, 1, 1)
    first = s.add_mesh("box", X, C, SOFT)
    b = s.add_mesh("t", TET_X, [[1, 0, 2, 3]], SOFT, fixed=[3, 0, 3])
    assert (first.lo, first.hi, b.lo, b.hi) == (0, 8, 8, 12)
    assert b.cells.tolist() == [[8, 9, 10, 11]]
    assert b.nodes.tolist() == [8, 9, 10, 11]
    assert b.fixed.tolist() == [11, 8, 11]
    assert b.facets.min() == 8 and b.facets.max() == 11
    assert s._cells[1].tolist() == b.cells.tolist() and s._fixed[1].tolist() == [11, 8, 11]
    assert isinstance(b, Body) and b.material["E"] == 1e6


def test_add_mesh_triangle_orientation_and_2d_columns():
    s = Scene(2)
    b = s.add_mesh("t", [[0, 0, 5], [1, 0, 5], [0, 1, 5]], [[1, 0, 2]], SOFT)
    assert b.cells.tolist() == [[0, 1, 2]] and s._X[0].shape == (3, 2)


@pytest.mark.parametrize("dim, nodes, cells, message", [
    (3, TET_X, [[0, 1, 2]], "^box: QorDyn needs linear tetrahedra$"),
    (2, TRI_X, [[0, 1, 2, 0]], "^box: QorDyn needs linear triangles$"),
    (3, TET_X, [], "^box: QorDyn needs linear tetrahedra$"),
    (3, TET_X, [[0, 1, 2, 4]], "box: cells name nodes outside 0 to 3"),
    (3, TET_X, [[0, 1, 2, -1]], "box: cells name nodes outside 0 to 3"),
    (3, TRI_X, [[0, 1, 2, 0]], "box: nodes need 3 coordinates"),
])
def test_add_mesh_refusals_leave_the_scene_as_it_was(dim, nodes, cells, message):
    s = Scene(dim)
    with pytest.raises(ValueError, match=message):
        s.add_mesh("box", nodes, cells, SOFT)
    assert s.bodies == [] and s._X == [] and s._cells == [] and s.n_nodes == 0


@pytest.mark.parametrize("fixed", [[4], [-1], [0, 7]])
def test_add_mesh_refuses_held_nodes_of_no_node(fixed):
    s = Scene(3)
    with pytest.raises(ValueError, match="t: held nodes lie outside 0 to 3"):
        s.add_mesh("t", TET_X, [[0, 1, 2, 3]], SOFT, fixed=fixed)
    assert s.bodies == []


def test_add_mesh_held_nodes_forms():
    s = Scene(3)
    assert s.add_mesh("a", TET_X, [[0, 1, 2, 3]], SOFT, fixed="all").fixed.tolist() == [0, 1, 2, 3]
    assert s.add_mesh("b", TET_X, [[0, 1, 2, 3]], SOFT, fixed=[]).fixed.tolist() == []
    assert s.add_mesh("c", TET_X, [[0, 1, 2, 3]], SOFT).fixed.tolist() == []
    with pytest.raises(ValueError):
        s.add_mesh("d", TET_X, [[0, 1, 2, 3]], SOFT, fixed="none")
    assert len(s.bodies) == 3


def test_velocity_and_spin():
    s = Scene(2)
    X = [[1, 0], [0, 1], [-1, 0], [0, -1]]
    s.add_mesh("d", X, [[0, 1, 2], [0, 2, 3]], SOFT, velocity=(1, 0, 0), spin=2.0)
    assert s._V[0].tolist() == [[1, 2], [-1, 0], [1, -2], [3, 0]]
    s.add_mesh("e", X, [[0, 1, 2], [0, 2, 3]], SOFT, spin=[2.0])
    assert s._V[1][0].tolist() == [0, 2]
    s3 = Scene(3)
    X3 = [[1, 0, 0], [-1, 0, 0], [0, 1, 0], [0, 0, 1], [0, -1, -1]]
    s3.add_mesh("b", X3, [[0, 2, 3, 1]], SOFT, spin=(0, 0, 3.0))
    assert s3._V[0][0] == pytest.approx([0, 3.0, 0])
    s3.add_mesh("c", TET_X, [[0, 1, 2, 3]], SOFT)
    assert not s3._V[1].any()
    with pytest.raises(ValueError, match="velocity needs 3 components"):
        s3.add_mesh("x", TET_X, [[0, 1, 2, 3]], SOFT, velocity=(1, 2))
    assert len(s3.bodies) == 2


def test_spin_centre_is_the_plain_node_mean():
    s = Scene(2)
    X = [[0, 0], [1, 0], [0, 1], [0.1, 0]]
    s.add_mesh("d", X, [[0, 3, 2], [3, 1, 2]], SOFT, spin=1.0)
    c = np.mean(X, axis=0)
    r = np.asarray(X) - c
    assert s._V[0] == pytest.approx(np.stack([-r[:, 1], r[:, 0]], 1))


def test_body_move_and_rest_on_ground():
    s = Scene(3)
    s.add_mesh("a", TET_X, [[0, 1, 2, 3]], SOFT)
    s.add_mesh("a", TET_X, [[0, 1, 2, 3]], SOFT)
    assert s.body("a") is s.bodies[0]
    with pytest.raises(KeyError, match="no body 'zz'"):
        s.body("zz")
    s.time_step()
    assert s.move("a", (1, 2, 3)) is s and s._prepared is None
    assert s._X[0][0].tolist() == [1, 2, 3] and s._X[1][0].tolist() == [0, 0, 0]
    s.ground(-0.5, on=False)
    assert s.rest_on_ground("a") is s
    assert s._X[0][:, 2].min() == pytest.approx(-0.5 + 1e-5)
    assert s._X[0][:, :2].tolist() == (np.asarray(TET_X)[:, :2] + [1, 2]).tolist()
    with pytest.raises(ValueError, match="the shift needs 3 components"):
        s.move("a", (1, 2))
    s2 = Scene(2)
    s2.add_mesh("t", TRI_X, [[0, 1, 2]], SOFT)
    s2.move("t", (1, 1, 0)).rest_on_ground("t", gap=0.0)
    assert s2._X[0].tolist() == [[1, 0], [2, 0], [1, 1]]


# ---------------------------------------------------------------------------------------
# Preparation

def test_prepare_single_tetrahedron():
    s = tet_scene()
    pr = s._prepare()
    assert list(pr) == ["idx", "G", "mu2", "lamI", "X", "C", "lam", "mu", "vol", "Dinv", "mass",
                        "dt", "facets", "owner", "node_body", "surf", "fixed", "fsize",
                        "mobility"]
    assert pr["mobility"] == pytest.approx(1.0 / pr["mass"])
    assert pr["vol"] == pytest.approx([1 / 6])
    assert pr["mass"] == pytest.approx([1000 / 24] * 4) and s.mass is pr["mass"]
    assert pr["dt"] == pytest.approx(1 / 120, rel=1e-12) and isinstance(pr["dt"], float)
    assert pr["fixed"].dtype == np.int64 and len(pr["fixed"]) == 0
    assert pr["Dinv"][0] == pytest.approx(np.eye(3))
    assert pr["G"][0] == pytest.approx(-np.eye(3) / 6)
    assert pr["surf"].tolist() == [0, 1, 2, 3]


@pytest.mark.parametrize("thickness, mass", [(1.0, 500 / 3), (0.01, 5 / 3)])
def test_prepare_single_triangle(thickness, mass):
    s = Scene(2)
    s.thickness = thickness
    s.add_mesh("t", TRI_X, [[0, 1, 2]], SOFT)
    pr = s._prepare()
    assert pr["vol"] == pytest.approx([0.5 * thickness])
    assert pr["mass"] == pytest.approx([mass] * 3)
    assert pr["dt"] == pytest.approx(0.5 * (1 / math.sqrt(2)) / math.sqrt(1200))
    assert round(pr["dt"], 6) == 0.010206 and pr["fsize"] == 1.0


def test_prepare_idx_two_bodies_and_fixed():
    s = Scene(2)
    s.add_mesh("a", [[0, 0], [1, 0], [1, 1], [0, 1]], [[0, 1, 2], [0, 2, 3]], SOFT, fixed=[1])
    s.add_mesh("b", [[0, 0], [1, 0], [0, 1]], [[1, 0, 2]], SOFT, fixed=[2, 2])
    pr = s._prepare()
    assert pr["node_body"].tolist() == [0, 0, 0, 0, 1, 1, 1]
    second = pr["facets"][pr["owner"] == 1]
    assert len(second) == 3 and second.min() == 4 and second.max() == 6
    assert pr["fixed"].tolist() == [1, 6, 6]
    # the stored triangle (4, 5, 6) gives idx 8, 9, 10, 11, 12, 13
    assert pr["idx"][-6:].tolist() == [8, 9, 10, 11, 12, 13]
    assert s.n_nodes == 7 and s.cells.shape == (3, 3)


def test_prepare_idx_order():
    s = Scene(2)
    s.add_mesh("pad", [[5, 5], [6, 5], [5, 6]], [[0, 1, 2]], SOFT)
    pr = s._prepare()
    pr_C = np.array([[3, 5, 4]])
    idx = (pr_C[:, :, None] * 2 + np.arange(2)).reshape(-1)
    assert idx.tolist() == [6, 7, 10, 11, 8, 9]
    assert pr["idx"].tolist() == [0, 1, 2, 3, 4, 5]


@pytest.mark.parametrize("nodes, thickness", [([[0, 0], [1, 0], [2, 0]], 1.0), (TRI_X, 0.0)])
def test_prepare_refuses_elements_of_no_volume(nodes, thickness):
    s = Scene(2)
    s.thickness = thickness
    s.add_mesh("t", nodes, [[0, 1, 2]], SOFT)
    with pytest.raises(ValueError, match="^a body has elements of no volume; mesh it again$"):
        s._prepare()
    assert s._prepared is None and s.mass is None


def test_time_step_is_kept_until_a_change(monkeypatch):
    s = tet_scene()
    calls = []
    real = Scene._prepare
    monkeypatch.setattr(Scene, "_prepare", lambda self: calls.append(1) or real(self))
    first = s.time_step()
    assert 0 < first < float("inf") and len(calls) == 1
    assert s.time_step() == first and len(calls) == 1
    s.move("t", (1, 0, 0))
    s.time_step()
    s.add_mesh("u", TET_X, [[0, 1, 2, 3]], SOFT)
    s.time_step()
    assert len(calls) == 3


def test_scene_without_bodies():
    s = Scene(2)
    assert s.n_nodes == 0 and s.cells.shape == (0, 3) and s.cells.dtype == np.int64
    with pytest.raises(ValueError, match="no bodies"):
        s.time_step()
    with pytest.raises(ValueError, match="^add at least one body$"):
        s.run(1.0)


# ---------------------------------------------------------------------------------------
# Element forces

def _rotation(angle, axis):
    axis = np.asarray(axis, float) / np.linalg.norm(axis)
    K = np.cross(np.eye(3), axis)
    return np.eye(3) + math.sin(angle) * K + (1 - math.cos(angle)) * K @ K


def test_internal_undeformed_and_rigid_motion():
    s = Scene(3)
    X, C = box_tets(2, 1, 1)
    s.add_mesh("b", X, C, SOFT)
    pr = s._prepare()
    f, vm, se = s._internal(pr["X"], pr, want_stress=True)
    assert np.abs(f).max() < 1e-9 and vm.max() < 1e-6 and abs(se) < 1e-12
    Q = _rotation(1.1, (1, 2, 3))
    x = pr["X"] @ Q.T + [3, -1, 2]
    f, vm, se = s._internal(x, pr, want_stress=True)
    assert np.abs(f).max() < 1e-6 and vm.max() < 1e-4 and abs(se) < 1e-12
    assert np.abs(pr["R"] - Q).max() < 1e-12


@pytest.mark.parametrize("dim", [2, 3])
def test_internal_uniaxial_stretch(dim):
    e = 1e-3
    s = Scene(dim)
    if dim == 3:
        s.add_mesh("t", TET_X, [[0, 1, 2, 3]], SOFT)
    else:
        s.add_mesh("t", TRI_X, [[0, 1, 2]], SOFT)
    pr = s._prepare()
    stretch = np.eye(dim)
    stretch[0, 0] += e
    f, vm, se = s._internal(pr["X"] @ stretch.T, pr, want_stress=True)
    lam = mu = 4e5
    assert vm[0] == pytest.approx(2 * mu * e, rel=1e-6)
    assert se == pytest.approx(0.5 * pr["vol"][0] * (lam + 2 * mu) * e * e, rel=1e-6)
    assert np.abs(f.sum(axis=0)).max() < 1e-9 * np.abs(f).max()
    # the stretched corner is pulled back
    assert f[1, 0] < 0


def test_internal_rotation_refresh_rule():
    s = tet_scene()
    pr = s._prepare()
    Q = _rotation(0.3, (0, 0, 1))
    s._internal(pr["X"], pr, step=5)                      # first call: computes R = I
    assert np.allclose(pr["R"], np.eye(3))
    x = pr["X"] @ Q.T
    # between refreshes the kept R stays, and the element takes up its turn since
    f5 = s._internal(x, pr, step=5)[0]
    assert np.allclose(pr["R"], np.eye(3)) and np.abs(f5).max() < 1e-8
    for step in (8, 16):
        pr["R"] = np.eye(3)[None].copy()
        assert np.abs(s._internal(x, pr, step=step)[0]).max() < 1e-8
        assert np.allclose(pr["R"], Q)
    pr["R"] = np.eye(3)[None].copy()
    s._internal(x, pr, want_stress=True)
    assert np.allclose(pr["R"], Q)


def test_internal_between_refreshes_stretch_and_inversion():
    s = tet_scene()
    pr = s._prepare()
    s._internal(pr["X"], pr)
    Q = _rotation(0.02, (1, 1, 0))
    x = pr["X"] @ (Q @ np.diag([1.001, 1.0, 1.0])).T
    kept = s._internal(x, pr, step=3)[0]
    fresh = s._internal(x, pr, step=8)[0]
    assert kept == pytest.approx(fresh, rel=1e-5)
    x = pr["X"] @ np.diag([1.2, 1.0, 1.0]).T                # large strains keep R as it is
    fresh = s._internal(x, pr, step=8)[0]
    assert s._internal(x, pr, step=3)[0] == pytest.approx(fresh, rel=1e-12)
    pr["R"] = np.eye(3)[None].copy()
    x = pr["X"].copy()
    x[3, 2] = -0.5                                          # inside out since the refresh
    assert s._internal(x, pr, step=3)[0][3, 2] > 0 and np.allclose(pr["R"], np.eye(3))


@pytest.mark.parametrize("F, det_sign", [
    (np.diag([1.0, 1.0, -0.5]), 1.0),      # inverted: not settled, the SVD keeps det +1
    (np.diag([1.0, 1.0, -0.9]), -1.0),     # a small-strain mirror image: settled by Newton
    (np.diag([1.0, 1.0, 0.0]), 1.0),       # exactly singular: the SVD path, no failure
    (np.zeros((3, 3)), 1.0),
    (np.diag([3.0, 1.0, 1.0]), 1.0),
])
def test_rotations_edge_cases(F, det_sign):
    R = tet_scene()._rotations(F[None])
    assert np.all(np.isfinite(R))
    assert np.linalg.det(R[0]) == pytest.approx(det_sign)
    assert R[0].T @ R[0] == pytest.approx(np.eye(3))


def test_rotations_settling_range():
    F = np.stack([np.diag([s, 1.0, 1.0]) for s in (0.9, 1.1, 1.3)])
    R = tet_scene()._rotations(F)
    assert R == pytest.approx(np.stack([np.eye(3)] * 3))


def test_crushed_element_pushes_back_and_node_of_no_element_gets_no_force():
    s = Scene(3)
    s.add_mesh("t", TET_X + [[5, 5, 5]], [[0, 1, 2, 3]], SOFT)
    pr = s._prepare()
    assert pr["mass"][4] == 0.0
    x = pr["X"].copy()
    x[3, 2] = 0.0                                           # flat: F exactly singular
    f, vm, se = s._internal(x, pr, want_stress=True)
    assert f.shape == (5, 3) and not f[4].any()
    assert f[3, 2] > 0 and np.all(np.isfinite(f)) and se > 0
    x[3, 2] = -0.5                                          # inside out
    assert s._internal(x, pr)[0][3, 2] > 0


# ---------------------------------------------------------------------------------------
# Floor contact

def test_ground_forces():
    s = Scene(3)
    s.add_mesh("t", TET_X, [[0, 1, 2, 3]], SOFT, fixed=[0])
    pr = s._prepare()
    m, dt = pr["mass"][0], 1e-3
    kpen = 0.2 * m / dt ** 2
    x = pr["X"] - [0, 0, 0.5]                               # nodes 0-2 below, 3 at the level
    v = np.zeros_like(x)
    f = np.zeros_like(x)
    assert s._ground(x, v, pr, f, dt) == 0.0 and not f.any()           # floor off
    s.ground()
    total = s._ground(x, v, pr, f, dt)
    assert total == pytest.approx(3 * kpen * 0.5)
    assert f[:3, 2] == pytest.approx([kpen * 0.5] * 3) and f[3].tolist() == [0, 0, 0]
    assert not f[:, :2].any()
    # sliding: friction 0.3 fn / sqrt(2) at 1e-3 m/s, 0.3 fn at 1 m/s; fast upwards: nothing
    v[0] = [1e-3, 0, 0]
    v[1] = [0, 1.0, 0]
    c = 2 * 0.05 * math.sqrt(kpen * m)
    v[2] = [5.0, 0, kpen * 0.5 / c]
    f[:] = 0
    s._ground(x, v, pr, f, dt)
    fn = kpen * 0.5
    assert -f[0, 0] == pytest.approx(0.3 * fn / math.sqrt(2))
    assert -f[1, 1] == pytest.approx(0.3 * fn, rel=1e-6)
    assert f[2].tolist() == [0, 0, 0]


def test_ground_in_2d_and_an_other_level():
    s = Scene(2).ground(-0.5)
    s.add_mesh("t", TRI_X, [[0, 1, 2]], SOFT)
    pr = s._prepare()
    x = pr["X"] - [0, 0.6]
    v = np.array([[1.0, 0], [0, 0], [0, 0]])
    f = np.zeros_like(x)
    s._ground(x, v, pr, f, 1e-3)
    assert f[0, 0] < 0 and f[0, 1] > 0 and f[1, 0] == 0 and f[2].tolist() == [0, 0]
    assert f[1, 1] == pytest.approx(0.2 * pr["mass"][1] * 0.1 / 1e-6)


# ---------------------------------------------------------------------------------------
# Contact candidates

def test_candidates_one_body_far_bodies_and_other_bodies_only():
    s = tet_scene()
    pr = s._prepare()
    nodes, fac = s._candidates(pr["X"], pr, 0.1)
    assert nodes.dtype == np.int64 and len(nodes) == 0 and len(fac) == 0
    far = two_boxes_3d(gap=1.0)
    pr = far._prepare()
    assert len(far._candidates(pr["X"], pr, 0.02)[0]) == 0
    near = two_boxes_3d(gap=0.005)
    pr = near._prepare()
    nodes, fac = near._candidates(pr["X"], pr, 0.02)
    assert len(nodes) > 0
    assert np.all(pr["node_body"][nodes] != pr["owner"][fac])
    assert np.all(np.diff(nodes) >= 0)
    assert len(set(zip(nodes.tolist(), fac.tolist()))) == len(nodes)


def test_candidates_against_brute_force():
    s = Scene(3)
    X, C = box_tets(2, 2, 1, size=(0.2, 0.2, 0.1))
    s.add_mesh("a", X, C, SOFT)
    s.add_mesh("b", X + [0.05, 0.07, 0.1], C, SOFT)
    s.add_mesh("c", X + [-0.15, 0.02, -0.05], C, SOFT)
    pr = s._prepare()
    margin = 0.03
    x = pr["X"] + 0.01 * np.random.default_rng(3).standard_normal(pr["X"].shape)
    got = set(zip(*(a.tolist() for a in s._candidates(x, pr, margin))))
    P = x[pr["facets"]]
    lo, hi = P.min(axis=1) - margin, P.max(axis=1) + margin
    want = {(int(n), int(k)) for n in pr["surf"] for k in range(len(lo))
            if pr["node_body"][n] != pr["owner"][k] and np.all(lo[k] <= x[n]) and np.all(x[n] <= hi[k])}
    assert got == want and len(want) > 0


def test_candidates_flat_facet_zero_margin_and_boundary():
    s = Scene(2)
    s.add_mesh("floor", [[0, 0], [1, 0], [0.5, -1]], [[0, 2, 1]], SOFT)
    s.add_mesh("dot", [[0.5, 0], [0.7, 0.5], [0.3, 0.5]], [[0, 1, 2]], SOFT)
    pr = s._prepare()
    top = int(np.flatnonzero((pr["facets"] == [1, 0]).all(1) | (pr["facets"] == [0, 1]).all(1))[0])
    nodes, fac = s._candidates(pr["X"], pr, 0.0)
    assert (3, top) in set(zip(nodes.tolist(), fac.tolist()))
    x = pr["X"].copy()
    x[0, 0] = np.nan
    assert len(s._candidates(x, pr, 0.0)[0]) == 0


# ---------------------------------------------------------------------------------------
# Body contact

def spring_mass(pr, node, corners, weights):
    """The reduced mass of a node and the point of a facet (corner weights) it touches."""
    m = pr["mass"]
    return 1.0 / (1.0 / m[node] + sum(w * w / m[c] for c, w in zip(corners, weights)))


def _contact_pair_2d(depth, along=0.5, v_node=(0.0, 0.0)):
    """A node of body 'b' at depth below the top facet (1,0)-(0,0) of body 'a', whose
    outward normal is +y; the facet size is set to 1."""
    s = Scene(2)
    s.add_mesh("a", [[0, 0], [1, 0], [0.5, -1]], [[0, 2, 1]], SOFT)
    s.add_mesh("b", [[along, -depth], [along + 0.2, 0.5], [along - 0.2, 0.5]], [[0, 1, 2]], SOFT)
    pr = s._prepare()
    pr["fsize"] = 1.0
    fac = np.flatnonzero((pr["facets"] == [1, 0]).all(1))
    assert len(fac) == 1
    v = np.zeros_like(pr["X"])
    v[3] = v_node
    return s, pr, (np.array([3]), fac), v


@pytest.mark.parametrize("depth, along, touching", [
    (0.0, 0.5, False), (1e-4, 0.5, True), (0.59, 0.5, True), (0.6, 0.5, False),
    (1e-3, 1.01, True), (1e-3, 1.02, False), (1e-3, -0.019, True), (1e-3, -0.021, False),
])
def test_contact_windows(depth, along, touching):
    s, pr, cand, v = _contact_pair_2d(depth, along)
    f = np.zeros_like(pr["X"])
    dt = 1e-3
    total = s._contact(pr["X"], v, pr, cand, f, dt)
    if not touching:
        assert total == 0.0 and not f.any()
        return
    fn = 0.2 * spring_mass(pr, 3, [1, 0], [along, 1 - along]) * depth / dt ** 2
    assert total == pytest.approx(fn)
    assert f[3] == pytest.approx([0, fn])
    assert np.abs(f.sum(axis=0)).max() < 1e-9 * fn
    assert f[0, 1] + f[1, 1] == pytest.approx(-fn)


def test_contact_friction_and_separation():
    dt = 1e-3
    for vt, expect in [(1.0, 1 / math.sqrt(1 + 1.000002000001e-6)), (1.000001e-3, 1 / math.sqrt(2))]:
        s, pr, cand, v = _contact_pair_2d(1e-3, v_node=(vt, 0.0))
        f = np.zeros_like(pr["X"])
        fn = s._contact(pr["X"], v, pr, cand, f, dt)
        assert -f[3, 0] == pytest.approx(0.2 * fn * expect, rel=1e-9)
    s, pr, cand, v = _contact_pair_2d(1e-3)
    m = spring_mass(pr, 3, [1, 0], [0.5, 0.5])
    kpen = 0.2 * m / dt ** 2
    v[3] = (0.3, 2 * kpen * 1e-3 / (2 * 0.05 * math.sqrt(kpen * m)))   # leaving fast
    f = np.zeros_like(pr["X"])
    assert s._contact(pr["X"], v, pr, cand, f, dt) == 0.0 and not f.any()


def test_contact_one_facet_per_node_the_shallowest():
    s = Scene(2)
    s.add_mesh("a", [[0, 0], [1, 0], [0.5, -1]], [[0, 2, 1]], SOFT)
    s.add_mesh("b", [[0.5, -0.01], [0.7, 0.5], [0.3, 0.5]], [[0, 1, 2]], SOFT)
    s.add_mesh("c", [[0, -0.005], [1, -0.005], [0.5, -1]], [[0, 2, 1]], SOFT)
    pr = s._prepare()
    fa = int(np.flatnonzero((pr["facets"] == [1, 0]).all(1))[0])
    fc = int(np.flatnonzero((pr["facets"] == [7, 6]).all(1))[0])
    dt = 1e-3
    f = np.zeros_like(pr["X"])
    total = s._contact(pr["X"], np.zeros_like(pr["X"]), pr,
                       (np.array([3, 3]), np.array([fa, fc])), f, dt)
    assert total == pytest.approx(0.2 * spring_mass(pr, 3, [7, 6], [0.5, 0.5]) * 0.005 / dt ** 2)
    assert not f[:3].any() and f[6:].any()


@pytest.mark.parametrize("point, push", [
    ((0.995, 0.001), None),             # above the top, behind the plane of the right side
    ((1.001, -0.005), None),            # right of the side, behind the plane of the top
    ((0.995, -0.001), (0.0, 1.0)),      # inside by the corner: out through the top
    ((0.999, -0.005), (1.0, 0.0)),      # inside by the corner: out through the side
])
def test_contact_by_a_corner_is_decided_by_the_nearest_facet(point, push):
    s = Scene(2)
    s.add_mesh("a", [[0, 0], [1, 0], [1, -1], [0, -1]], [[0, 3, 2], [0, 2, 1]], SOFT)
    s.add_mesh("b", [point, [point[0] + 0.2, 0.5], [point[0] - 0.2, 0.5]], [[0, 1, 2]], SOFT)
    pr = s._prepare()
    pr["fsize"] = 1.0
    facets = np.arange(len(pr["facets"]))[pr["owner"] == 0]
    cand = (np.full(len(facets), 4), facets)
    f = np.zeros_like(pr["X"])
    total = s._contact(pr["X"], np.zeros_like(pr["X"]), pr, cand, f, 1e-3)
    if push is None:
        assert total == 0.0 and not f.any()
        return
    depth = min(point[1] * -1, 1.0 - point[0])
    if push == (0.0, 1.0):  # the top, (1, 0) to (0, 0)
        m = spring_mass(pr, 4, [1, 0], [point[0], 1 - point[0]])
    else:  # the side, (1, 0) to (1, -1)
        m = spring_mass(pr, 4, [1, 2], [1 + point[1], -point[1]])
    assert total == pytest.approx(0.2 * m * depth / 1e-6)
    assert f[4] == pytest.approx(total * np.array(push))


def test_contact_degenerate_facet_and_empty_list():
    s, pr, cand, v = _contact_pair_2d(1e-3)
    f = np.zeros_like(pr["X"])
    assert s._contact(pr["X"], v, pr, (np.zeros(0, np.int64), np.zeros(0, np.int64)), f, 1e-3) == 0.0
    x = pr["X"].copy()
    x[0] = x[1]
    assert s._contact(x, v, pr, cand, f, 1e-3) == 0.0 and not f.any()


# ---------------------------------------------------------------------------------------
# The run loop

def test_run_frames_and_edge_cases():
    s = tet_scene()
    dt0 = s.time_step()
    r = s.run(1000.5 * dt0, frames=60)
    assert r.steps == 1001
    every = 1001 // 60
    frames = [0] + list(range(every, 1001, every))
    if frames[-1] != 1001:
        frames.append(1001)
    assert r.t == pytest.approx(np.array(frames) * r.dt)
    assert r.t[-1] == pytest.approx(1000.5 * dt0)
    assert r.X.dtype == np.float32 and r.X.shape == (len(frames), 4, 3)
    assert r.vm.dtype == np.float32 and r.vm.shape == (len(frames), 4)
    assert len(r.contact) == len(r.ground) == len(frames) - 1
    assert set(r.contact) == {0.0} and set(r.ground) == {0.0}

    r = s.run(0.5 * dt0, frames=0)
    assert r.steps == 1 and r.dt == pytest.approx(0.5 * dt0) and len(r.t) == 2
    r = s.run(3.5 * dt0, frames=60)
    assert r.steps == 4 and len(r.t) == 5


def test_run_progress_stop_and_held_nodes():
    s = Scene(3).gravity()
    X, C = box_tets(1, 1, 1, size=(0.1, 0.1, 0.1))
    s.add_mesh("b", X, C, SOFT, velocity=(1, 0, 0), fixed=[0, 1])
    seen = []
    r = s.run(100 * s.time_step(), frames=10, progress=seen.append)
    assert seen == sorted(seen) and seen[-1] == 1.0 and len(seen) == len(r.t) - 1
    assert np.all(r.X[:, :2] == r.X[0, :2])
    stopped = s.run(100 * s.time_step(), frames=10, stop=lambda: True)
    assert len(stopped.t) == 2 and stopped.steps == 10


def test_run_refuses_too_many_steps_and_bad_durations(monkeypatch):
    s = tet_scene()
    real = Scene._prepare

    def prepare(self):
        pr = real(self)
        pr["dt"] = 4e-7
        return pr

    monkeypatch.setattr(Scene, "_prepare", prepare)
    with pytest.raises(ValueError) as err:
        s.run(1)
    assert str(err.value) == ("2,500,000 steps of 4e-07 s are needed for 1 s (the limit is "
                              "2,000,000): shorten the time, make the elements larger or start "
                              "the bodies closer")
    monkeypatch.setattr(Scene, "_prepare", real)
    assert s._prepared is not None
    assert s.run(10 / 120 * (1 - 1e-12), max_steps=10).steps == 10
    for duration in (0.0, -1.0, float("nan"), float("inf")):
        with pytest.raises(ValueError, match="the duration must be a positive number"):
            s.run(duration)
    s.g = np.array([0.0, -9.81])
    with pytest.raises(ValueError, match="gravity needs 3 components"):
        s.run(0.01)


def test_run_refuses_free_nodes_of_no_element():
    s = Scene(3)
    s.add_mesh("loose", TET_X + [[3, 3, 3]], [[0, 1, 2, 3]], SOFT)
    with pytest.raises(ValueError, match="loose: 1 node.* belong to no element, node 4 first"):
        s.run(0.05)
    held = Scene(3)
    held.add_mesh("held", TET_X + [[3, 3, 3]], [[0, 1, 2, 3]], SOFT, fixed=[4])
    r = held.run(0.05)
    assert np.all(np.isfinite(r.X)) and np.all(r.X[:, 4] == r.X[0, 4])


def _pair(dim, shift, fixed_a=None, fixed_b=None):
    """Two boxes (squares) of one size, meshed 3 x 3 (x 3) and 4 x 4 (x 4), b moved by shift."""
    if dim == 3:
        Xa, Ca = box_tets(3, 3, 3, size=(0.1, 0.1, 0.1))
        Xb, Cb = box_tets(4, 4, 4, size=(0.1, 0.1, 0.1))
    else:
        Xa, Ca = rect_tris(3, 3, size=(0.1, 0.1))
        Xb, Cb = rect_tris(4, 4, size=(0.1, 0.1))
    s = Scene(dim)
    s.add_mesh("a", Xa, Ca, SOFT, fixed=fixed_a)
    s.add_mesh("b", Xb + np.asarray(shift[:dim]), Cb, SOFT, fixed=fixed_b)
    return s


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("shift, inside", [
    ((0.1, 0.0, 0.0), 0),            # face to face
    ((0.1, 0.05, 0.03), 0),          # face to face, meshes not matching
    ((0.1 + 1e-12, 0.0, 0.0), 0),
    ((0.1, 0.1, 0.1), 0),            # corner to corner
    ((0.0999, 0.0, 0.0), 4),         # a's face 0.1 mm into b: its inner nodes
    ((0.02, 0.02, 0.02), None),
])
def test_bodies_that_start_inside_one_another_are_refused(dim, shift, inside):
    # the contact springs act near the surface only: deep inside one another the bodies
    # felt nothing, and a small overlap threw them apart with metres a second
    s = _pair(dim, shift)
    if inside == 0:
        assert len(s.run(1e-5, frames=1).t) == 2
        return
    if dim == 2 and inside:
        inside = 2
    with pytest.raises(ValueError, match=r"a and b start inside one another \(%s surface "
                       r"node\(s\) of a lie inside b\): move them apart so that they at "
                       r"most touch" % (inside or "[0-9]+")):
        s.run(1e-5)
    # held still both, they are obstacles that do not move
    held = _pair(dim, shift, fixed_a="all", fixed_b="all")
    assert len(held.run(1e-5, frames=1).t) == 2


@pytest.mark.parametrize("dim", [2, 3])
@pytest.mark.parametrize("lift, refused", [(0.0, False), (-1e-12, False), (-1e-4, True),
                                           (-0.05, True)])
def test_a_body_that_starts_below_the_floor_is_refused(dim, lift, refused):
    # half a box below the floor was thrown out of it with 1e33 times its energy
    s = _pair(dim, (0.5, 0.5, 0.5))
    shift = np.zeros(dim)
    shift[-1] = lift
    s.move("a", shift).ground(0.0)
    if not refused:
        assert len(s.run(1e-5, frames=1).t) == 2
        return
    with pytest.raises(ValueError, match=r"a starts %.3g m below the floor \(at 0 m\): move "
                       r"it up onto the floor or lower the floor" % -lift):
        s.run(1e-5)
    s.ground(0.0, on=False)
    assert len(s.run(1e-5, frames=1).t) == 2


def test_a_body_moves_with_its_velocity_without_gravity_or_floor():
    s = Scene(2)
    X, C = rect_tris(2, 2, size=(0.1, 0.1))
    s.add_mesh("b", X, C, SOFT, velocity=(0, -1))
    r = s.run(0.05, frames=5)
    assert r.centre("b")[-1] - r.centre("b")[0] == pytest.approx([0, -0.05], abs=1e-6)
    assert s._X[0].tolist() == X.tolist() and s._V[0][:, 1].tolist() == [-1.0] * len(X)


# ---------------------------------------------------------------------------------------
# Results

def _result(vm, names=("a", "b"), **kw):
    s = Scene(2)
    for name in names:
        s.add_mesh(name, TRI_X, [[0, 1, 2]], {"E": 1e6, "nu": 0.3, "density": 1000, "name": "goo"})
    s._prepare()
    vm = np.asarray(vm, dtype=np.float32)
    F = vm.shape[0]
    X = np.zeros((F, s.n_nodes, 2), np.float32) + np.arange(F, dtype=np.float32)[:, None, None]
    args = dict(scene=s, t=[0.001 * i for i in range(F)], X=X, vm=vm, ke=[1.0] * F, se=[0.0] * F,
                contact=[0.0] * (F - 1), steps=10 * (F - 1), dt=1e-4, elapsed=0.25)
    args.update(kw)
    return Result(**args)


def test_result_queries():
    r = _result([[0, 0, 0, 0, 0, 0], [1, 5, 2, 0, 0, 9e6], [5, 0, 0, 9e6, 0, 0]])
    assert r.max_stress() == 9e6 and r.peak() == (0.001, 9e6)
    assert r.max_stress("a") == 5.0 and r.peak("a") == (0.001, 5.0)
    assert r.peak("b") == (0.001, 9e6)
    with pytest.raises(KeyError, match="no body 'zz'"):
        r.max_stress("zz")
    assert r.ground == [0.0, 0.0]
    assert not r.displacement()[0].any() and r.displacement()[2].max() == 2.0
    assert r.centre("b") == pytest.approx(np.array([[0, 0], [1, 1], [2, 2]]))
    assert r.body("b") is r.scene.bodies[1]


def test_result_summary_lines():
    r = _result([[0] * 6, [2.5e6] * 6], contact=[12.5], ground=[3.0], ke=[2.0, 1.0], se=[0.0, 0.5])
    assert r.summary().split("\n") == [
        "QorDyn: 2 bodies, 6 nodes, 2 elements, 10 steps of 0.0001 s (0.001 s) in 0.2 s",
        "  a: largest von Mises 2.5 MPa at t = 1 ms (goo)",
        "  b: largest von Mises 2.5 MPa at t = 1 ms (goo)",
        "  largest contact force between the bodies 12.5 N",
        "  largest force on the floor 3 N",
        "  energy (kinetic + strain) at the end: 75.0 % of the start"]
    quiet = _result([[0] * 3], names=("a",), ke=[0.0], contact=[])
    assert quiet.summary() == ("QorDyn: 1 bodies, 3 nodes, 1 elements, 0 steps of 0.0001 s (0 s) "
                               "in 0.2 s\n  a: largest von Mises 0 MPa at t = 0 ms (goo)")
    # a start at rest: the strain energy of rounding is no energy to compare with
    fall = _result([[0] * 6, [2.5e6] * 6], ke=[0.0, 2.0], se=[3.6e-30, 0.5], contact=[0.0])
    assert not [line for line in fall.summary().split("\n") if "energy" in line]
    slow = _result([[0] * 6, [2.5e6] * 6], ke=[1e-6, 2.0], se=[0.0, 0.0], contact=[0.0])
    assert slow.summary().endswith("energy (kinetic + strain) at the end: 200000000.0 % of "
                                   "the start")


@pytest.mark.filterwarnings("ignore::RuntimeWarning")
def test_a_run_that_blows_up_is_refused_not_returned(monkeypatch):
    monkeypatch.setattr(qordyn, "COURANT", 5.0)            # ten times the stable step
    s = Scene(3)
    X, C = box_tets(2, 2, 2, size=(0.1, 0.1, 0.1))
    s.add_mesh("b", X, C, SOFT, velocity=(0, 0, 1), fixed=[0])
    with pytest.raises(ValueError, match="the motion became unstable by t = .* s"):
        s.run(400 * s.time_step(), frames=400)


@pytest.mark.parametrize("call, message", [
    (lambda s: s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, velocity=(float("nan"), 0.0)),
     "velocity needs finite components, not [nan, 0.0]"),
    (lambda s: s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, spin=float("inf")),
     "spin must be a finite number, not inf"),
    (lambda s: s.gravity((0.0, -float("inf"))), "gravity needs finite components, not [0.0, -inf]"),
    (lambda s: s.move("a", (float("nan"), 0.0)), "the shift needs finite components, not [nan, 0.0]"),
    (lambda s: s.ground(level=float("nan")), "the ground level must be a finite number, not nan"),
    (lambda s: s.add_mesh("b", [[2, 0], [3, 0], [2, float("nan")]], [[0, 1, 2]], SOFT),
     "b: node 2 lies at [2.0, nan]; give every node finite coordinates"),
    (lambda s: s.add_mesh("b", [[2, 0], [-float("inf"), 0], [2, 1]], [[0, 1, 2]], SOFT),
     "b: node 1 lies at [-inf, 0.0]; give every node finite coordinates"),
    # whole numbers beyond the doubles: "int too large to convert to float"
    (lambda s: s.add_mesh("b", [[2, 0], [3, 10 ** 400], [2, 1]], [[0, 1, 2]], SOFT),
     "b: node 1 lies at [3.0, inf]; give every node finite coordinates"),
    (lambda s: s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, velocity=(0, -10 ** 400)),
     "velocity needs finite components, not [0.0, -inf]"),
    (lambda s: s.gravity((0, -10 ** 400)), "gravity needs finite components, not [0.0, -inf]"),
    (lambda s: s.ground(level=10 ** 400), "the ground level must be a finite number, not inf"),
    (lambda s: s.run(10 ** 400), "the duration must be a positive number of seconds, not inf"),
    # float() said "cannot convert signaling NaN to float"
    (lambda s: s.ground(level=Decimal("sNaN")), "the ground level must be a finite number, not nan"),
    (lambda s: s.move("a", (0, Decimal("-sNaN"))), "the shift needs finite components, not [0.0, nan]"),
])
def test_a_value_of_a_scene_that_is_not_finite_is_refused_at_the_call(call, message):
    # taken, each run failed as "the motion became unstable ... (positions are no longer
    # finite)", and a body cannot be taken out of a scene
    s = Scene(2)
    s.add_mesh("a", TRI, [[0, 1, 2]], SOFT)
    before = (len(s.bodies), [x.copy() for x in s._X], s.g.copy(), s.ground_level)
    with pytest.raises(ValueError) as e:
        call(s)
    assert str(e.value) == message
    assert len(s.bodies) == before[0] and np.array_equal(s._X[0], before[1][0])
    assert np.array_equal(s.g, before[2]) and s.ground_level == before[3]


@pytest.mark.parametrize("call", [
    lambda s: s.add_mesh("b", [[2, 0], [3, "\u0661"], [2, 1]], [[0, 1, 2]], SOFT),
    lambda s: s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, velocity=("\uff11", 0.0)),
    lambda s: s.gravity((0.0, "-\u0669.81")),
    lambda s: s.move("a", (b"1", 0.0)),
    lambda s: s.run("\u0661"),
])
def test_texts_a_field_refuses_are_no_numbers_of_a_scene(call):
    # NumPy's and float()'s conversions read digits of other scripts and bytes: a node at
    # "\u0661" was put at 1, a run of "\u0661" s ran a second
    s = Scene(2)
    s.add_mesh("a", TRI, [[0, 1, 2]], SOFT)
    before = (len(s.bodies), s._X[0].copy(), s.g.copy())
    with pytest.raises(ValueError, match="could not convert string to float"):
        call(s)
    assert len(s.bodies) == before[0] and np.array_equal(s._X[0], before[1])
    assert np.array_equal(s.g, before[2])


@pytest.mark.parametrize("call, message", [
    (lambda s: s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, fixed=np.array([True, False, False])),
     "the held nodes of b: True and False are no node numbers; give the numbers of the nodes "
     "a mask selects (numpy.flatnonzero(mask))"),
    (lambda s: s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, fixed=["\u0662"]),
     "a number of the held nodes of b must be a whole number, not str '\u0662'"),
    (lambda s: s.add_mesh("b", TRI, [[0, "\u0661", 2]], SOFT),
     "a number of the cells of b must be a whole number, not str '\u0661'"),
    (lambda s: s.run(1e-5, frames="\u0663"), "frames must be a whole number, not str '\u0663'"),
    (lambda s: s.run(1e-5, frames=b"3"), "frames must be a whole number, not bytes b'3'"),
    (lambda s: s.run(1e-5, frames=math.nan), "frames must be a whole number, not float nan"),
    (lambda s: s.run(1e-5, max_steps=math.nan), "max_steps must be a whole number, not float nan"),
    (lambda s: s.run(1e-5, max_steps=True), "max_steps must be a whole number, not bool True"),
])
def test_node_numbers_and_frames_a_field_refuses_are_no_whole_numbers(call, message):
    # int() and NumPy's conversion read a mask as node numbers (the mask of node 0 held the
    # nodes 1 and 0), digits of other scripts and bytes; NaN failed in int()'s words
    s = Scene(2)
    s.add_mesh("a", TRI, [[0, 1, 2]], SOFT)
    with pytest.raises(ValueError) as e:
        call(s)
    assert str(e.value) == message and len(s.bodies) == 1


def test_a_spin_of_true_is_no_number():
    # NumPy's conversion read True as 1 rad/s
    s = Scene(2)
    with pytest.raises(TypeError) as e:
        s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, spin=True)
    assert str(e.value) == "spin must be a number, not bool True" and not s.bodies


def test_a_text_does_not_switch_the_floor():
    # the truth value of "off" is True: the floor was on
    s = Scene(2)
    with pytest.raises(TypeError) as e:
        s.ground(0.0, on="off")
    assert str(e.value) == "on must be True or False, not str 'off'" and s.ground_on is False
    assert s.ground(0.0).ground_on is True and s.ground(0.0, on=np.False_).ground_on is False


def test_texts_of_ascii_numbers_still_place_a_scene():
    s = Scene(2)
    s.add_mesh("b", [["2", "0"], [3, " 0.5 "], [2, 1]], [[0, 1, 2]], SOFT, velocity=("1e-3", 0))
    s.gravity(("0", "-9.81"))
    assert s._X[0].tolist() == [[2.0, 0.0], [3.0, 0.5], [2.0, 1.0]]
    assert s.g.tolist() == [0.0, -9.81]


def test_a_column_past_the_scene_dimension_is_dropped_even_when_not_finite():
    s = Scene(2)
    s.add_mesh("a", [[0, 0, float("nan")], [1, 0, 0], [0, 1, 0]], [[0, 1, 2]], SOFT)
    assert np.isfinite(s._X[0]).all() and s.time_step() > 0


@pytest.mark.parametrize("spin", [(0.0, 0.0, 3.0), (3.0, 1.0), ()])
def test_a_spin_of_a_2d_scene_is_one_number(spin):
    # the first entry was taken: (0, 0, 3), the spin about z, spun the body at 0 rad/s, and
    # an empty one failed on "index 0 is out of bounds"
    s = Scene(2)
    with pytest.raises(ValueError) as e:
        s.add_mesh("b", TRI, [[0, 1, 2]], SOFT, spin=spin)
    assert str(e.value) == ("spin in a 2D scene is one number, the angular velocity about z in "
                            "rad/s, not %r" % [float(w) for w in spin]) and not s.bodies
