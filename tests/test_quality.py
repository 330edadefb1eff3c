import math
import warnings

import numpy as np
import pytest

from qorvane import quality
from tests._mesh_stand_in import StandInMesh, cube_grid

S3 = math.sqrt(3.0)
EQUI = [(0, 0, 0), (1, 0, 0), (0.5, S3 / 2, 0)]
SQUARE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
CUBE = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1), (0, 1, 1)]
REG_TET = [(1, -1, -1), (1, 1, 1), (-1, 1, -1), (-1, -1, 1)]


def box(a, b, c):
    return [(x * a, y * b, z * c) for x, y, z in CUBE]


def prism(tri, h):
    return [p for p in tri] + [(x, y, z + h) for x, y, z in tri]


def pyramid(height):
    return SQUARE + [(0.5, 0.5, height)]


def one(t, pts):
    return StandInMesh(np.array(pts, float), [(t, [list(range(len(pts)))])], dim=3)


SHAPES = [
    ("equilateral triangle", "tri3", EQUI, 1.0),
    ("clockwise equilateral", "tri3", EQUI[::-1], 1.0),
    ("right isosceles", "tri3", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], S3 / 2),
    ("tilted triangle in 3D", "tri3", [(0, 0, 0), (1, 0, 1), (0, 1, 0)], None),
    ("collinear", "tri3", [(0, 0, 0), (1, 0, 0), (2, 0, 0)], 0.0),
    ("regular tetrahedron", "tet4", REG_TET, 1.0),
    ("inverted tetrahedron", "tet4", [REG_TET[1], REG_TET[0]] + REG_TET[2:], -1.0),
    ("corner tetrahedron", "tet4", [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], 0.83995),
    ("flat tetrahedron", "tet4", [(0, 0, 0), (1, 0, 0), (0, 1, 0), (1, 1, 0)], 0.0),
    ("square", "quad4", SQUARE, 1.0),
    ("clockwise square", "quad4", SQUARE[::-1], 1.0),
    ("10 x 1 rectangle", "quad4", [(0, 0, 0), (10, 0, 0), (10, 1, 0), (0, 1, 0)], 1.0),
    ("60-degree rhombus", "quad4", [(0, 0, 0), (1, 0, 0), (1.5, S3 / 2, 0), (0.5, S3 / 2, 0)],
     S3 / 2),
    ("square standing in 3D", "quad4", [(0, 0, 0), (0, 1, 0), (0, 1, 1), (0, 0, 1)], 1.0),
    ("dart", "quad4", [(0, 0, 0), (2, 0, 0), (0.5, 0.5, 0), (0, 2, 0)], "negative"),
    ("bow-tie", "quad4", [(0, 0, 0), (1, 1, 0), (1, 0, 0), (0, 1, 0)], "not positive"),
    ("unit cube", "hex8", CUBE, 1.0),
    ("5 x 1 x 0.2 box", "hex8", box(5, 1, 0.2), 1.0),
    ("mirror-numbered cube", "hex8", CUBE[4:] + CUBE[:4], -1.0),
    ("cube with a corner pushed through", "hex8", CUBE[:6] + [(0.5, 0.5, -0.5)] + CUBE[7:],
     "negative"),
    ("regular prism", "prism6", prism(EQUI, 1.0), 1.0),
    ("tall equilateral prism", "prism6", prism(EQUI, 7.5), 1.0),
    ("right isosceles prism", "prism6", prism([(0, 0, 0), (1, 0, 0), (0, 1, 0)], 1.0),
     math.sqrt(2.0 / 3.0)),
    ("equal-edged pyramid", "pyramid5", pyramid(1 / math.sqrt(2.0)), 1.0),
    ("tall pyramid", "pyramid5", pyramid(3.0), 1.0),
    ("flat pyramid", "pyramid5", pyramid(0.25), 0.4714),
    ("pyramid with apex in the base", "pyramid5", pyramid(0.0), 0.0),
    ("pyramid with apex below", "pyramid5", pyramid(-0.5), "negative"),
]


@pytest.mark.parametrize("label, t, pts, expected", SHAPES, ids=[s[0] for s in SHAPES])
def test_cell_quality_of_shapes(label, t, pts, expected):
    q = quality.cell_quality(one(t, pts))
    assert q.dtype == np.float64 and q.shape == (1,)
    assert q[0] <= 1.0
    if expected == "negative":
        assert q[0] < 0
    elif expected == "not positive":
        assert q[0] <= 0
    elif expected is not None:
        assert q[0] == pytest.approx(expected, abs=1e-4)
    if expected == 1.0:
        assert q[0] > 1.0 - 1e-12


def test_tilted_triangle_is_measured_in_its_own_plane():
    pts = np.array([(0, 0, 0), (1, 0, 0), (0.5, S3 / 2, 0)])
    turn = np.array([[1, 0, 0], [0, 0.6, -0.8], [0, 0.8, 0.6]])
    assert quality.cell_quality(one("tri3", pts @ turn.T))[0] == pytest.approx(1.0)


@pytest.mark.parametrize("t, k", [("tri3", 3), ("quad4", 4), ("tet4", 4), ("hex8", 8),
                                  ("prism6", 6), ("pyramid5", 5)])
def test_collapsed_cell_is_zero_without_warnings(t, k):
    mesh = one(t, [(0.3, 0.3, 0.3)] * k)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quality.cell_quality(mesh)[0] == 0.0
        assert quality.aspect_ratio(mesh)[0] == 0.0


def test_mixed_mesh_writes_each_cell_at_its_index():
    nodes = [(0, 0), (1, 0), (1, 1), (0, 1), (2, 0), (3, 0), (2, 1)]
    mesh = StandInMesh(nodes, [
        ("line2", [[0, 1]], [1]),
        ("tri3", [[4, 5, 6], [0, 1, 3]], [3, 0]),
        ("quad4", [[0, 1, 2, 3]], [2]),
        ("point1", [[6]], [4]),
    ])
    q = quality.cell_quality(mesh)
    assert q[0] == pytest.approx(S3 / 2) and q[3] == pytest.approx(S3 / 2)
    assert q[2] == pytest.approx(1.0)
    assert np.isnan(q[1]) and np.isnan(q[4])
    ar = quality.aspect_ratio(mesh)
    assert ar[0] == pytest.approx(math.sqrt(2.0)) and ar[2] == pytest.approx(1.0)
    assert np.isnan(ar[1]) and np.isnan(ar[4])


def test_second_order_cells_are_measured_on_their_corners():
    rng = np.random.default_rng(5)
    tri = np.array([(0, 0, 0), (1.0, 0.1, 0), (0.3, 0.8, 0)])
    quad = np.array([(0, 0, 0), (2, 0, 0), (2.2, 1, 0), (0, 1.1, 0)])
    tet = np.array([(0, 0, 0), (1, 0, 0), (0.2, 1, 0), (0.3, 0.2, 0.9)])
    for t2, t1, corners, extra in (("tri6", "tri3", tri, 3), ("quad9", "quad4", quad, 5),
                                   ("tet10", "tet4", tet, 6)):
        wild = np.vstack([corners, rng.normal(size=(extra, 3))])
        high = one(t2, wild)
        low = one(t1, corners)
        assert quality.cell_quality(high)[0] == quality.cell_quality(low)[0]
        assert quality.aspect_ratio(high)[0] == quality.aspect_ratio(low)[0]


def test_whole_meshes():
    for element in ("hex8", "tet4"):
        mesh = cube_grid(2, element)
        q = quality.cell_quality(mesh)
        assert q.shape == (mesh.n_cells,) and np.all(q > 0)
    assert quality.cell_quality(cube_grid(2, "hex8")) == pytest.approx(1.0)
    empty = StandInMesh(np.zeros((0, 3)), [], dim=3)
    assert quality.cell_quality(empty).shape == (0,)
    assert quality.cell_quality(empty).dtype == np.float64


@pytest.mark.parametrize("t, pts, expected", [
    ("quad4", SQUARE, 1.0),
    ("hex8", CUBE, 1.0),
    ("tet4", REG_TET, 1.0),
    ("quad4", [(0, 0, 0), (10, 0, 0), (10, 1, 0), (0, 1, 0)], 10.0),
    ("hex8", box(5, 1, 0.2), 25.0),
    ("tri3", [(0, 0, 0), (1, 0, 0), (0, 1, 0)], math.sqrt(2.0)),
    ("tet4", [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)], math.sqrt(2.0)),
    ("prism6", prism(EQUI, 3.0), 3.0),
    ("pyramid5", pyramid(1 / math.sqrt(2.0)), 1.0),
])
def test_aspect_ratio(t, pts, expected):
    assert quality.aspect_ratio(one(t, pts))[0] == pytest.approx(expected)


def test_aspect_ratio_of_a_zero_edge_is_large_and_finite():
    ar = quality.aspect_ratio(one("tri3", [(0, 0, 0), (0, 0, 0), (1, 0, 0)]))[0]
    assert ar == pytest.approx(1e300) and np.isfinite(ar)


def rhombus_mesh():
    nodes = SQUARE + [(2, 0, 0), (3, 0, 0), (3.5, S3 / 2, 0), (2.5, S3 / 2, 0)]
    return StandInMesh(nodes, [("quad4", [[0, 1, 2, 3], [4, 5, 6, 7], [4, 5, 6, 7]])])


def test_report_keys_and_threshold():
    r = quality.report(rhombus_mesh(), poor=0.5)
    assert list(r) == ["cells", "min_quality", "mean_quality", "poor_cells",
                       "inverted_cells", "max_aspect_ratio"]
    assert r["cells"] == 3 and r["poor_cells"] == 0 and r["inverted_cells"] == 0
    assert r["min_quality"] == pytest.approx(S3 / 2)
    assert r["mean_quality"] == pytest.approx((1 + S3) / 3)
    assert r["max_aspect_ratio"] == pytest.approx(1.0)
    assert quality.report(rhombus_mesh(), 0.9)["poor_cells"] == 2
    assert type(r["cells"]) is int and type(r["poor_cells"]) is int
    assert type(r["min_quality"]) is float


def test_report_boundaries():
    # A zero-quality cell is inverted and poor; a cell exactly at the threshold is not poor.
    nodes = SQUARE + [(2, 0, 0), (3, 0, 0), (4, 0, 0)]
    mesh = StandInMesh(nodes, [("tri3", [[4, 5, 6]]), ("quad4", [[0, 1, 2, 3]])])
    r = quality.report(mesh, poor=1.0)
    assert r["inverted_cells"] == 1 and r["poor_cells"] == 1 and r["min_quality"] == 0.0
    assert quality.report(mesh, poor=0.0)["poor_cells"] == 0


def test_report_without_measured_cells():
    lines = StandInMesh([(0, 0), (1, 0), (2, 0)], [("line2", [[0, 1], [1, 2]])])
    with pytest.warns(RuntimeWarning):
        r = quality.report(lines)
    assert r["cells"] == 2 and r["poor_cells"] == 0 and r["inverted_cells"] == 0
    assert all(math.isnan(r[k]) for k in ("min_quality", "mean_quality", "max_aspect_ratio"))
    empty = quality.report(StandInMesh(np.zeros((0, 3)), [], dim=3))
    assert empty["cells"] == 0 and empty["poor_cells"] == 0 and empty["inverted_cells"] == 0
    assert all(math.isnan(empty[k]) for k in ("min_quality", "mean_quality",
                                              "max_aspect_ratio"))


def test_lines_count_in_cells_only():
    nodes = [(0, 0), (1, 0), (0.5, S3 / 2)]
    mesh = StandInMesh(nodes, [("line2", [[0, 1], [1, 2]]), ("tri3", [[0, 1, 2]])])
    r = quality.report(mesh)
    assert r["cells"] == 3 and r["min_quality"] == pytest.approx(1.0)
    assert r["max_aspect_ratio"] == pytest.approx(1.0)


def _jiggled_mixed_mesh():
    """Hexahedra and tetrahedra on moved nodes, several blocks of cells each when _BLOCK
    is small."""
    from qorvane.model import Mesh
    rng = np.random.default_rng(7)
    nodes, groups = [], []
    for el in ("hex8", "tet4"):
        m = Mesh.cuboid(1.0, 0.5, 0.25, 9, 6, 5, el)
        offset = sum(len(x) for x in nodes)
        nodes.append(m.nodes + rng.uniform(-0.02, 0.02, m.nodes.shape))
        groups.append((el, (m.cells + offset).tolist()))
    return StandInMesh(np.vstack(nodes), groups, dim=3)


def test_blocks_of_cells_give_the_same_bits_as_one_block(monkeypatch):
    mesh = _jiggled_mixed_mesh()
    monkeypatch.setattr(quality, "_BLOCK", 10 ** 9)
    whole = [quality.cell_quality(mesh), quality.aspect_ratio(mesh), quality.report(mesh)]
    monkeypatch.setattr(quality, "_BLOCK", 37)
    blocks = [quality.cell_quality(mesh), quality.aspect_ratio(mesh), quality.report(mesh)]
    for a, b in zip(whole[:2], blocks[:2]):
        assert a.tobytes() == b.tobytes()
    assert whole[2] == blocks[2]


def test_a_meshing_stop_ends_the_measure_between_blocks(monkeypatch):
    from qorvane import geometry
    mesh = _jiggled_mixed_mesh()
    monkeypatch.setattr(quality, "_BLOCK", 37)
    asked = []

    def stop():
        asked.append(1)
        return len(asked) >= 3

    with geometry.run_control(stop=stop):
        with pytest.raises(geometry.GmshStopped, match="Meshing was stopped"):
            quality.report(mesh)
    assert len(asked) == 3
    # outside a meshing block nothing is asked
    assert quality.report(mesh)["cells"] == mesh.n_cells


@pytest.mark.parametrize("scale", [1e100, 1e150, 1e-160])
@pytest.mark.parametrize("t, pts", [("quad4", SQUARE), ("tri3", EQUI), ("hex8", box(5, 1, 0.2)),
                                    ("tet4", REG_TET)])
def test_shape_and_aspect_do_not_depend_on_the_part_s_size(t, pts, scale):
    # the squares and products of a 1e100 m part's edges overflowed: quality 0, "folded"
    big = [tuple(c * scale for c in p) for p in pts]
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        assert quality.cell_quality(one(t, big))[0] == pytest.approx(
            quality.cell_quality(one(t, pts))[0], rel=1e-12)
        assert quality.aspect_ratio(one(t, big))[0] == pytest.approx(
            quality.aspect_ratio(one(t, pts))[0], rel=1e-12)
