"""meshmend: the Jacobian test of quadratic elements, straightening them in MSH 2.2 files
(checked by Gmsh's own quality plugin and by meshio), and folded 2D cells."""

import contextlib
import os
import pathlib
import shutil

import numpy as np
import pytest

from qorvane import meshmend
from qorvane.meshmend import folded_2d, inverted, straighten_inverted
from qorvane.model import Mesh

DATA = pathlib.Path(__file__).parent / "data"
PLATE = DATA / "meshmend" / "plate_hole_tet10.msh"

# reference coordinates of the nodes, in Gmsh order
REFERENCE = {
    9: [(0, 0), (1, 0), (0, 1), (.5, 0), (.5, .5), (0, .5)],
    10: [(-1, -1), (1, -1), (1, 1), (-1, 1), (0, -1), (1, 0), (0, 1), (-1, 0), (0, 0)],
    11: [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (.5, 0, 0), (.5, .5, 0), (0, .5, 0),
         (0, 0, .5), (0, .5, .5), (.5, 0, .5)],
}
DIM = {9: 2, 10: 2, 11: 3}


def unit(code, t=None):
    """Straight unit element (tri6, quad9 on [0, 1]^2, tet10), nodes (nodes, 3); with t, the
    mid-side node of edge (0, 1) moved to x = t."""
    if code == 10:
        P = np.array([((x + 1) / 2, (y + 1) / 2, 0.0) for x, y in REFERENCE[10]])
    else:
        P = np.array([tuple(p) + (0.0,) * (3 - len(p)) for p in REFERENCE[code]], dtype=float)
    if t is not None:
        P[meshmend._TYPES[code][2], 0] = t
    return P


# -- shape functions and the inversion test ---------------------------------------------------

def lattice(code):
    if code == 11:
        return [(i / 4, j / 4, k / 4) for i in range(5) for j in range(5) for k in range(5)
                if i + j + k <= 4]
    if code == 9:
        return [(i / 4, j / 4) for i in range(5) for j in range(5) if i + j <= 4]
    return [(-1 + i / 2, -1 + j / 2) for i in range(5) for j in range(5)]


# quadratic fields with their gradients: every basis reproduces them exactly
FIELDS = {
    2: [(lambda x, y: x * y, lambda x, y: (y, x)),
        (lambda x, y: x * x - 3 * y, lambda x, y: (2 * x, -3)),
        (lambda x, y: y * y + x, lambda x, y: (1, 2 * y))],
    3: [(lambda x, y, z: x * z + y, lambda x, y, z: (z, 1, x)),
        (lambda x, y, z: y * y - z * z, lambda x, y, z: (0, 2 * y, -2 * z)),
        (lambda x, y, z: x * y + 2 * x, lambda x, y, z: (y + 2, x, 0))],
}


@pytest.mark.parametrize("code", [9, 10, 11])
def test_gradients_reproduce_quadratic_fields_in_gmsh_node_order(code):
    nodes = np.array(REFERENCE[code], dtype=float)
    samples = meshmend._samples(code)
    points = lattice(code)
    assert len(samples) == len(points) == {9: 15, 10: 25, 11: 35}[code]
    fields = list(FIELDS[DIM[code]])
    if code == 10:  # biquadratic
        fields.append((lambda x, y: x * x * y * y, lambda x, y: (2 * x * y * y, 2 * x * x * y)))
    for g, p in zip(samples, points):
        assert g.shape == (len(nodes), DIM[code])
        for f, grad in fields:
            values = np.array([f(*n) for n in nodes])
            np.testing.assert_allclose(values @ g, grad(*p), atol=1e-12)


@pytest.mark.parametrize("mirror", [False, True])
@pytest.mark.parametrize("t", [0.0, 0.1, 0.25, 0.2500001, 0.4, 0.5, 0.6, 0.7499999, 0.75, 0.9, 1.0])
@pytest.mark.parametrize("code", [9, 10, 11])
def test_mid_side_node_moved_along_an_edge_is_reported_outside_the_quarter_points(code, t, mirror):
    P = unit(code, t)
    if mirror:
        P[:, [0, 1]] = P[:, [1, 0]]  # corners now run clockwise
    expected = [0] if t <= 0.25 or t >= 0.75 else []
    assert inverted(code, P[None], DIM[code]).tolist() == expected


@pytest.mark.parametrize("code", [9, 10, 11, 99])
@pytest.mark.parametrize("dim", [2, 3])
def test_no_elements_give_an_empty_integer_array(code, dim):
    bad = inverted(code, np.zeros((0, 10, 3)), dim)
    assert bad.shape == (0,) and bad.dtype.kind == "i"


def test_straight_elements_pass_and_a_non_convex_quad9_does_not():
    rng = np.random.default_rng(1)
    for code in (9, 10, 11):
        P = unit(code) @ np.diag([2.0, 0.5, 3.0]) + rng.normal(size=3)
        assert inverted(code, P[None], DIM[code]).size == 0
    arrow = np.array([[0, 0, 0], [2, 0, 0], [0.5, 0.5, 0], [0, 2, 0]], dtype=float)
    Q = np.zeros((9, 3))
    Q[:4] = arrow
    meshmend._straighten(10, Q[None])
    assert inverted(10, Q[None], 2).tolist() == [0]


def test_degenerate_corners_and_elements_seen_edge_on_are_reported():
    line = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0.3, 0.2, 0], [1.5, 0.1, 0], [1, -0.2, 0]])
    assert inverted(9, line[None], 2).tolist() == [0]
    for code in (9, 10):
        upright = unit(code)[:, [0, 2, 1]] + [0.0, 1.0, 0.0]  # in the plane y = 1
        assert inverted(code, upright[None], 2).tolist() == [0]


def test_indices_are_positions_in_ascending_order_and_the_input_is_untouched():
    P = np.stack([unit(9, 0.1), unit(9), unit(9, 0.6), unit(9, 0.9), unit(9)])
    before = P.copy()
    assert inverted(9, P, 2).tolist() == [0, 3]
    np.testing.assert_array_equal(P, before)


@pytest.mark.parametrize("code, dim, error", [(9, 3, ValueError), (11, 2, ValueError),
                                              (99, 2, KeyError)])
def test_a_type_with_the_wrong_dimension_or_an_unknown_type_is_refused(code, dim, error):
    with pytest.raises(error):
        inverted(code, np.zeros((1, 10, 3)), dim)


def test_straighten_puts_mid_side_nodes_on_edge_midpoints_and_the_centre_on_the_mean():
    rng = np.random.default_rng(2)
    for code, (_, count, nc, edges, centre) in meshmend._TYPES.items():
        P = rng.normal(size=(3, count, 3))
        corners = P[:, :nc].copy()
        meshmend._straighten(code, P)
        np.testing.assert_array_equal(P[:, :nc], corners)
        for k, (a, b) in enumerate(edges):
            np.testing.assert_allclose(P[:, nc + k], (corners[:, a] + corners[:, b]) / 2)
        if centre is not None:
            np.testing.assert_allclose(P[:, centre], corners.mean(axis=1))


# -- straightening MSH 2.2 files ---------------------------------------------------------------

def msh(nodes, elements, newline="\n"):
    """MSH 2.2 text. nodes: lines "tag x y z" as texts; elements: (type, [node tags])."""
    lines = ["$MeshFormat", "2.2 0 8", "$EndMeshFormat", "$PhysicalNames", "1", '2 1 "domain"',
             "$EndPhysicalNames", "$Nodes", str(len(nodes)), *nodes, "$EndNodes",
             "$Elements", str(len(elements))]
    lines += [f"{i} {code} 2 1 1 " + " ".join(map(str, tags))
              for i, (code, tags) in enumerate(elements, 1)]
    lines.append("$EndElements")
    return newline.join(lines) + newline


# two tri6 sharing the edge 2-3; node 5, on the free edge 1-2 of the first, moved to x = 0.1
TWO_TRI6 = [
    "1 0 0 0", "2 1 0 0", "3 0 1.000000000000000 1e-5", "4 1 1 0",
    "5 0.1 0 0", "6 0.5 0.5 0", "7 0 0.5 0", "8 1 0.5 0", "9 0.5 1 0",
]
TWO_TRI6_ELEMENTS = [(15, [1]), (8, [1, 2, 5]), (9, [1, 2, 3, 5, 6, 7]), (9, [2, 4, 3, 8, 9, 6])]


def write(tmp_path, text, name="m.msh"):
    path = tmp_path / name
    path.write_bytes(text.encode())
    return path


def node_lines(path):
    lines = path.read_text().splitlines()
    at = lines.index("$Nodes")
    return lines[at + 2:at + 2 + int(lines[at + 1])]


def test_one_folded_tri6_is_straightened_and_only_the_node_lines_are_rewritten(tmp_path):
    text = msh(TWO_TRI6, TWO_TRI6_ELEMENTS)
    path = write(tmp_path, text)
    assert straighten_inverted(str(path), 2) == 1
    new = path.read_bytes().decode()
    assert new.endswith("\n")
    assert node_lines(path) == [
        "1 0.0 0.0 0.0", "2 1.0 0.0 0.0", "3 0.0 1.0 1e-05", "4 1.0 1.0 0.0",
        "5 0.5 0.0 0.0", "6 0.5 0.5 5e-06", "7 0.0 0.5 5e-06", "8 1.0 0.5 0.0", "9 0.5 1.0 0.0"]
    old_lines, new_lines = text.splitlines(), new.splitlines()
    keep = [i for i, line in enumerate(old_lines) if line not in TWO_TRI6]
    assert [new_lines[i] for i in keep] == [old_lines[i] for i in keep]
    assert straighten_inverted(str(path), 2) == 0
    Mesh.read(str(path))  # the mesh core still reads it


@pytest.mark.parametrize("case", ["linear", "tri6 in 3D", "tet10 in 2D", "clean", "no rounds",
                                  "no elements section"])
def test_files_with_nothing_to_straighten_stay_byte_identical(tmp_path, case):
    nodes, elements, dim, rounds = TWO_TRI6, TWO_TRI6_ELEMENTS, 2, 4
    if case == "linear":
        elements = [(2, tags[:3]) for _, tags in elements[2:]]
    elif case == "tri6 in 3D":
        dim = 3
    elif case == "tet10 in 2D":
        nodes = [f"{i + 1} {x} {y} {z}" for i, (x, y, z) in enumerate(unit(11, 0.1))]
        elements = [(11, list(range(1, 11)))]
    elif case == "clean":
        nodes = TWO_TRI6[:4] + ["5 0.5 0 0"] + TWO_TRI6[5:]
    elif case == "no rounds":
        rounds = 0
    text = msh(nodes, elements)
    if case == "no elements section":
        text = text[:text.index("$Elements")]
    path = write(tmp_path, text)
    assert straighten_inverted(str(path), dim, rounds) == 0
    assert path.read_bytes() == text.encode()


def test_quad9_first_in_the_file_is_straightened_first_and_its_centre_goes_to_the_mean(tmp_path):
    # quad 1-2-3-4 folded by node 5 (edge 1-2 at x = 0.1); the tri 2-10-3 shares edge 2-3,
    # whose node 6 bulges into the tri far enough to fold it: straightening the quad
    # straightens that edge too, so the tri, tested after it in the same round, is fine
    nodes = ["1 0 0 0", "2 1 0 0", "3 1 1 0", "4 0 1 0", "5 0.1 0 0", "6 1.4 0.5 0",
             "7 0.5 1 0", "8 0 0.5 0", "9 0.6 0.45 0", "10 2 0 0", "11 1.5 0 0", "12 1.5 0.5 0"]
    elements = [(10, [1, 2, 3, 4, 5, 6, 7, 8, 9]), (9, [2, 10, 3, 11, 12, 6])]
    path = write(tmp_path, msh(nodes, elements))
    assert straighten_inverted(str(path), 2) == 1
    lines = node_lines(path)
    assert lines[5] == "6 1.0 0.5 0.0" and lines[8] == "9 0.5 0.5 0.0"
    # the other way round the tri is straightened first and the quad after it
    path = write(tmp_path, msh(nodes, elements[::-1]), "r.msh")
    assert straighten_inverted(str(path), 2) == 2


def test_an_element_straightened_in_every_round_counts_once(tmp_path, monkeypatch):
    nodes = ["1 0 0 0", "2 1 0 0", "3 2 0 0", "4 0.5 0 0", "5 1.5 0 0", "6 1 0 0"]
    path = write(tmp_path, msh(nodes, [(9, [1, 2, 3, 4, 5, 6])]))
    calls = []
    real = meshmend.inverted
    monkeypatch.setattr(meshmend, "inverted", lambda *a: calls.append(1) or real(*a))
    assert straighten_inverted(str(path), 2, rounds=3) == 1
    assert len(calls) == 3
    assert node_lines(path)[0] == "1 0.0 0.0 0.0"


def test_crlf_and_leading_zeros_come_back_as_plain_lines(tmp_path):
    nodes = ["0001 0 0 0"] + TWO_TRI6[1:]
    path = write(tmp_path, msh(nodes, TWO_TRI6_ELEMENTS, newline="\r\n"))
    assert straighten_inverted(str(path), 2) == 1
    data = path.read_bytes()
    assert data.count(b"\n") == data.count(os.linesep.encode())
    assert node_lines(path)[0] == "1 0.0 0.0 0.0"


STRAIGHTENED = ["1 0.0 0.0 0.0", "2 1.0 0.0 0.0", "3 0.0 1.0 1e-05", "4 1.0 1.0 0.0",
                "5 0.5 0.0 0.0", "6 0.5 0.5 5e-06", "7 0.0 0.5 5e-06", "8 1.0 0.5 0.0",
                "9 0.5 1.0 0.0"]


@pytest.mark.parametrize("tag", [
    lambda t: t,
    lambda t: 10 * (10 - t) + 7,       # descending, with gaps
    lambda t: 10 ** 12 + t,            # far beyond the node count
])
@pytest.mark.parametrize("node_4", [
    None,
    "4 1 1 0 17",      # a field after the coordinates
    "4 1.000_0 1 0",   # a number that float takes and NumPy's table reader does not
])
def test_node_tags_and_the_form_of_a_node_line_do_not_change_the_repair(tmp_path, tag, node_4):
    def retag(line):
        t, rest = line.split(" ", 1)
        return f"{tag(int(t))} {rest}"
    nodes = [retag(line) for line in TWO_TRI6]
    if node_4:
        nodes[3] = retag(node_4)
    elements = [(code, [tag(t) for t in tags]) for code, tags in TWO_TRI6_ELEMENTS]
    path = write(tmp_path, msh(nodes, elements))
    assert straighten_inverted(str(path), 2) == 1
    assert node_lines(path) == [retag(line) for line in STRAIGHTENED]


def test_a_node_tag_given_twice_stands_for_its_last_line(tmp_path):
    # node 5 first at the midpoint of its edge, then moved out of it: the elements use the
    # second line, so the first tri6 is folded
    nodes = TWO_TRI6[:4] + ["5 0.5 0 0"] + TWO_TRI6[4:]
    path = write(tmp_path, msh(nodes, TWO_TRI6_ELEMENTS))
    assert straighten_inverted(str(path), 2) == 1
    assert node_lines(path) == STRAIGHTENED[:4] + ["5 0.5 0.0 0.0"] + STRAIGHTENED[4:]


@pytest.mark.parametrize("break_it, error", [
    (lambda t: t.replace("9 0.5 1 0", "9 0.5 1"), IndexError),        # node line short
    (lambda t: t.replace("\n2 1 0 0", "\n\n2 1 0 0"), IndexError),     # blank node line
    (lambda t: t.replace("\n9\n1 0 0 0", "\nnine\n1 0 0 0"), ValueError),  # bad node count
    (lambda t: t.replace("2 4 3 8 9 6", "2 4 3 8 99 6"), KeyError),   # unknown node tag
    (lambda t: t.replace("2 4 3 8 9 6", "2 4 3 8 9"), ValueError),    # ragged tri6 rows
])
def test_a_malformed_file_raises_and_stays_as_it_was(tmp_path, break_it, error):
    text = break_it(msh(TWO_TRI6, TWO_TRI6_ELEMENTS))
    path = write(tmp_path, text)
    with pytest.raises(error):
        straighten_inverted(str(path), 2)
    assert path.read_bytes() == text.encode()


def test_a_failed_write_keeps_the_old_file_and_leaves_no_temporary_file(tmp_path, monkeypatch):
    text = msh(TWO_TRI6, TWO_TRI6_ELEMENTS)
    path = write(tmp_path, text)

    def refuse(src, dst):
        raise OSError("disk full")

    monkeypatch.setattr(os, "replace", refuse)
    with pytest.raises(OSError, match="disk full"):
        straighten_inverted(str(path), 2)
    assert path.read_bytes() == text.encode()
    assert os.listdir(tmp_path) == ["m.msh"]


@contextlib.contextmanager
def gmsh_session():
    gmsh = pytest.importorskip("gmsh")
    gmsh.initialize([], readConfigFiles=False)
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        yield gmsh
    finally:
        gmsh.finalize()


def gmsh_folded(path):
    """Number of tets whose minJ/maxJ, by Gmsh's AnalyseMeshQuality plugin (exact bounds of
    the Jacobian), is zero or below, and the number of tets. Gmsh 4.8's Python module has no
    minSJ query; the sign of minJ/maxJ is the sign of the minimal scaled Jacobian."""
    with gmsh_session() as gmsh:
        gmsh.open(str(path))
        for name, value in (("JacobianDeterminant", 1), ("CreateView", 1),
                            ("DimensionOfElements", 3), ("Recompute", 1)):
            gmsh.plugin.setNumber("AnalyseMeshQuality", name, value)
        gmsh.plugin.run("AnalyseMeshQuality")
        _, tags, data, _, _ = gmsh.view.getModelData(gmsh.view.getTags()[-1], 0)
        ratio = np.array([d[0] for d in data])
        return int(np.count_nonzero(ratio <= 0)), len(tags)


def test_a_coarse_tet10_plate_with_a_small_hole_comes_out_valid_for_gmsh_and_meshio(tmp_path):
    meshio = pytest.importorskip("meshio")
    path = tmp_path / "plate.msh"
    shutil.copy(PLATE, path)
    folded, tets = gmsh_folded(path)
    assert (folded, tets) == (10, 278)
    before = meshio.read(str(path))
    assert straighten_inverted(str(path), 3) == folded
    assert gmsh_folded(path) == (0, tets)
    after = meshio.read(str(path))
    np.testing.assert_array_equal(after.cells_dict["tetra10"], before.cells_dict["tetra10"])
    corners = np.unique(before.cells_dict["tetra10"][:, :4])
    np.testing.assert_array_equal(after.points[corners], before.points[corners])
    assert not np.array_equal(after.points, before.points)
    assert Mesh.read(str(path)).n_cells == tets


def test_a_clean_gmsh_tet10_mesh_returns_zero_and_stays_byte_identical(tmp_path):
    path = tmp_path / "box.msh"
    shutil.copy(DATA / "gmsh" / "tet10.msh", path)
    assert straighten_inverted(str(path), 3) == 0
    assert path.read_bytes() == (DATA / "gmsh" / "tet10.msh").read_bytes()


# -- folded 2D cells ---------------------------------------------------------------------------

def grid_mesh(element="tri3", flip=(), clockwise=False):
    mesh = Mesh.rectangle(3.0, 2.0, 3, 2, element)
    (conn, _), = mesh.cells_by_type().values()
    conn = conn.copy()
    k = 3 if element.startswith("tri") else 4
    for c in (range(len(conn)) if clockwise else flip):
        conn[c, :k] = conn[c, :k][::-1]
    return mesh.nodes, {element: (conn, None)}


class FakeMesh:
    """What folded_2d reads of a mesh: nodes and cells_by_type()."""

    def __init__(self, nodes, cells):
        self.nodes = np.asarray(nodes, dtype=float)
        self._cells = {k: (np.asarray(c), i) for k, (c, i) in cells.items()}

    def cells_by_type(self):
        return self._cells


@pytest.mark.parametrize("element", ["tri3", "quad4", "tri6", "quad9"])
def test_consistent_meshes_have_no_folded_cell_whichever_way_they_run(element):
    assert folded_2d(Mesh.rectangle(3.0, 2.0, 3, 2, element)) == 0
    assert folded_2d(FakeMesh(*grid_mesh(element, clockwise=True))) == 0


@pytest.mark.parametrize("element", ["tri3", "quad4"])
def test_one_cell_turned_over_inside_a_mesh_counts_one(element):
    interior = 3 if element == "tri3" else 1  # a cell all of whose neighbours are fine
    assert folded_2d(FakeMesh(*grid_mesh(element, flip=[interior]))) == 1


def test_two_cells_one_turned_over_both_count_and_lone_cells_count_nothing():
    nodes = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (5, 5, 0), (6, 5, 0), (5, 6, 0)]
    assert folded_2d(FakeMesh(nodes, {"tri3": ([[0, 1, 2], [0, 3, 2]], None)})) == 2
    assert folded_2d(FakeMesh(nodes, {"tri3": ([[0, 1, 2], [4, 5, 6]], None)})) == 0
    assert folded_2d(FakeMesh(nodes, {"tri3": (np.zeros((0, 3), int), None)})) == 0


def tris(nodes, cells, kind="tri3"):
    return folded_2d(FakeMesh(list(nodes.values()), {kind: ([[list(nodes).index(n) for n in c]
                                                            for c in cells], None)}))


def test_zero_area_cells_mixed_types_second_order_cells_and_non_manifold_edges():
    # a flat triangle a-m-b whose three edges each border a good triangle: it alone is folded
    p = {"a": (0, 0, 0), "m": (1, 0, 0), "b": (2, 0, 0), "c": (1, 1, 0), "e": (2, 1, 0),
         "d": (1, -1, 0), "f": (3, 0, 0)}
    assert tris(p, ["abc", "bec", "adm", "mdb", "amb"]) == 1
    assert tris(p, ["amb", "mbf"]) == 0  # two flat neighbours agree
    # a quad and a triangle on edge m-c, the triangle turned over: both folded
    q = {"o": (0, 0, 0), "m": (1, 0, 0), "c": (1, 1, 0), "y": (0, 1, 0), "b": (2, 0, 0)}
    nodes = list(q.values())
    mixed = {"quad4": ([[0, 1, 2, 3]], None), "tri3": ([[1, 2, 4]], None)}
    assert folded_2d(FakeMesh(nodes, mixed)) == 2
    mixed["tri3"] = ([[1, 4, 2]], None)
    assert folded_2d(FakeMesh(nodes, mixed)) == 0
    # a quad9 is judged by its four corners, with all four edges: a triangle on its last
    # edge y-o, turned over (y-o-w runs clockwise)
    nodes.append((-1, 0.5, 0))
    mixed = {"quad9": ([[0, 1, 2, 3, 4, 4, 4, 4, 4]], None), "tri3": ([[3, 0, 5]], None)}
    assert folded_2d(FakeMesh(nodes, mixed)) == 2
    mixed["tri3"] = ([[0, 3, 5]], None)
    assert folded_2d(FakeMesh(nodes, mixed)) == 0
    # three triangles on edge a-b (one turned over) give no pair and so no folded cell
    assert tris(p, ["abc", "bad", "bae"]) == 0
    # second-order cells are judged by their corners: mid-side nodes anywhere
    assert tris(p, ["abcfde", "becmad"], "tri6") == 0
    assert tris(p, ["abcfde", "bcemad"], "tri6") == 2


# -- cells folded over, judged from the corner positions ---------------------------------------

def signed_measure(X, C):
    """Signed area (2D) or volume (3D) of cells numbered consistently, by their corners."""
    P = X[C]
    if C.shape[1] == 3:
        return np.cross(P[:, 1, :2] - P[:, 0, :2], P[:, 2, :2] - P[:, 0, :2])
    return np.einsum("ij,ij->i", P[:, 1] - P[:, 0], np.cross(P[:, 2] - P[:, 0], P[:, 3] - P[:, 0]))


@pytest.mark.parametrize("make, element, centre, move", [
    (lambda: Mesh.rectangle(4.0, 4.0, 4, 4, "tri3"), "tri3", (2, 2, 0), (1.46, 2.92, 0)),
    (lambda: Mesh.rectangle(4.0, 4.0, 4, 4, "tri3"), "tri3", (2, 2, 0), (0.86, 3.44, 0)),
    (lambda: Mesh.rectangle(4.0, 4.0, 4, 4, "tri3"), "tri3", (2, 2, 0), (3.05, 1.71, 0)),
    (lambda: Mesh.rectangle(4.0, 4.0, 4, 4, "tri3"), "tri3", (2, 2, 0), (2.3, 2.1, 0)),
    (lambda: Mesh.cuboid(1, 1, 1, 3, 3, 3, "tet4"), "tet4", (1 / 3, 1 / 3, 1 / 3),
     (0.9, 0.8, 0.75)),
    (lambda: Mesh.cuboid(1, 1, 1, 3, 3, 3, "tet4"), "tet4", (1 / 3, 1 / 3, 1 / 3),
     (0.1, 0.6, 0.2)),
])
@pytest.mark.parametrize("rows", [1 << 18, 7])  # the steps' block size changes nothing
def test_cells_turned_over_by_a_moved_node_are_found_after_the_orientation_repair(
        make, element, centre, move, rows, monkeypatch):
    monkeypatch.setattr(meshmend._stopping, "ROWS", rows)
    base = make()
    X, C = base.nodes.copy(), base.cells.astype(np.int64)
    assert not meshmend.folded_over(base).any()
    X[np.argmin(np.linalg.norm(X - centre, axis=1))] = move
    truth = signed_measure(X, C) < 0
    mesh = Mesh.from_arrays(X, C, element)  # renumbers the inverted cells: all positive now
    assert (signed_measure(mesh.nodes, mesh.cells.astype(np.int64)) >= 0).all()
    assert np.array_equal(meshmend.folded_over(mesh), truth)


class CellsMesh(FakeMesh):
    @property
    def n_cells(self):
        return sum(len(c) for c, _ in self._cells.values())


def test_node_order_plays_no_part_and_mixed_meshes_are_judged_across_types():
    # a grid numbered clockwise, or with a single cell numbered the other way, is sound
    for flip in ([], [3]):
        nodes, cells = grid_mesh("tri3", flip=flip)
        cells = {"tri3": (cells["tri3"][0], np.arange(12))}
        assert not meshmend.folded_over(CellsMesh(nodes, cells)).any()
    nodes, cells = grid_mesh("quad4", clockwise=True)
    cells = {"quad4": (cells["quad4"][0], np.arange(6))}
    assert not meshmend.folded_over(CellsMesh(nodes, cells)).any()
    # two unit squares and a triangle on the right edge of the second, lying on the squares
    # (folded) or beside them (sound); cells numbered in reverse by their ids
    nodes = [(0, 0, 0), (1, 0, 0), (2, 0, 0), (0, 1, 0), (1, 1, 0), (2, 1, 0), (1.5, 0.5, 0),
             (3, 0.5, 0)]
    for apex, want in ((6, [True, False, False]), (7, [False, False, False])):
        mesh = CellsMesh(nodes, {"tri3": ([[2, 5, apex]], [0]),
                                 "quad4": ([[1, 2, 5, 4], [0, 1, 4, 3]], [1, 2])})
        assert meshmend.folded_over(mesh).tolist() == want
    # a flat triangle, lone cells and an empty mesh give nothing to judge
    lone = CellsMesh(nodes, {"tri3": ([[0, 1, 2], [3, 4, 5]], [0, 1])})
    assert not meshmend.folded_over(lone).any()
    empty = CellsMesh(nodes, {"tri3": (np.zeros((0, 3), int), np.zeros(0, int))})
    assert meshmend.folded_over(empty).shape == (0,)


def test_hexahedra_folded_through_a_face():
    base = Mesh.cuboid(3, 1, 1, 3, 1, 1, "hex8")
    assert not meshmend.folded_over(base).any()
    X, C = base.nodes.copy(), base.cells.astype(np.int64)
    # the face x = 2 moved beyond x = 3: the last cell is turned inside out
    X[np.isclose(X[:, 0], 2.0), 0] = 3.5
    got = meshmend.folded_over(Mesh.from_arrays(X, C, "hex8"))
    last = base.nodes[C][:, :, 0].mean(axis=1) > 2
    assert np.array_equal(got, last)


@pytest.mark.parametrize("rows", [1, 5, 64, 1 << 18])
def test_the_bucketed_stable_order_is_numpys(monkeypatch, rows):
    rng = np.random.default_rng(3)
    top = rng.integers(0, 50, size=900)
    key = top * 1000 + rng.integers(0, 4, size=900)  # many ties
    monkeypatch.setattr(meshmend._stopping, "ROWS", rows)
    assert np.array_equal(meshmend._stable_order(key, top, 50),
                          np.argsort(key, kind="stable"))


@pytest.mark.parametrize("scale", [1e150, 1e-170])
def test_a_cell_turned_over_is_found_at_any_size_of_the_part(scale):
    # the products of the coordinates overflowed or underflowed: no side, nothing found
    nodes, cells = grid_mesh("tri3", flip=[3])
    assert folded_2d(FakeMesh(np.asarray(nodes) * scale, cells)) == 1
    base = Mesh.rectangle(4.0, 4.0, 4, 4, "tri3")
    X, C = base.nodes.copy(), base.cells.astype(np.int64)
    X[np.argmin(np.linalg.norm(X - (2, 2, 0), axis=1))] = (1.46, 2.92, 0)
    truth = signed_measure(X, C) < 0
    assert truth.any()
    mesh = Mesh.from_arrays(X * scale, C, "tri3")
    assert np.array_equal(meshmend.folded_over(mesh), truth)
