"""qorvane.drawing without gmsh: the surface mesh and its edge kinds, chains, the mesh
reader, views, sampling and runs, the occlusion grid, the projection of hand-made meshes,
polygons and details, orientation and mass properties."""

import math
import os
import subprocess
import sys

import numpy as np
import pytest

from qorvane import drawing as D
from qorvane.drawing import ModelMesh, Projection

from tests._support import ROOT

# ---- hand-made meshes ------------------------------------------------------------------------

# corner i of the unit cube is (i & 1, i >> 1 & 1, i >> 2 & 1); quads outward
_CUBE_QUADS = [(0, 2, 3, 1), (4, 5, 7, 6), (0, 1, 5, 4), (2, 6, 7, 3), (0, 4, 6, 2), (1, 3, 7, 5)]


def cube(lo=(0, 0, 0), hi=(1, 1, 1), own_nodes=False, inward=False):
    """A box meshed as 12 outward triangles, two per face (faces 1..6). With own_nodes
    every face has its own copies of its four corners."""
    lo, hi = np.asarray(lo, float), np.asarray(hi, float)
    corners = np.array([[i & 1, i >> 1 & 1, i >> 2 & 1] for i in range(8)], float)
    corners = lo + corners * (hi - lo)
    nodes, faces = [], {}
    for f, (a, b, c, d) in enumerate(_CUBE_QUADS, 1):
        if own_nodes:
            base = len(nodes)
            nodes += [corners[k] for k in (a, b, c, d)]
            a, b, c, d = base, base + 1, base + 2, base + 3
        T = np.array([[a, b, c], [a, c, d]], dtype=np.int64)
        faces[f] = T[:, ::-1].copy() if inward else T
    X = np.array(nodes) if own_nodes else corners
    return ModelMesh(X, {}, faces)


def two_faces(angle_deg, flip=False):
    """Triangles of faces 1 and 2 sharing the side (0, 1); face 2 turned by angle_deg."""
    a = math.radians(angle_deg)
    X = np.array([[0, 0, 0], [1, 0, 0], [0.5, -1, 0], [0.5, math.cos(a), math.sin(a)]], float)
    second = [[0, 1, 3]] if flip else [[1, 0, 3]]
    return ModelMesh(X, {}, {1: np.array([[0, 1, 2]]), 2: np.array(second)})


def ring(n, r=1.0, z=0.0, phase=0.0):
    t = phase + 2 * np.pi * np.arange(n) / n
    return np.stack([r * np.cos(t), r * np.sin(t), np.full(n, z)], axis=1)


def tube(n=24, r=1.0, h=2.0, twist=True):
    """The wall of a hole along z (face 1) whose top ring is turned by half a segment, so
    that its facets tilt off the axis as a real mesher's do; bottom ring is curve 1."""
    X = np.concatenate([ring(n, r, 0.0), ring(n, r, h, np.pi / n if twist else 0.0)])
    T = []
    for i in range(n):
        j = (i + 1) % n
        T += [[i, j, n + i], [j, n + j, n + i]]
    curve = np.r_[np.arange(n), 0].astype(np.int64)
    return ModelMesh(X, {1: [curve]}, {1: np.array(T, dtype=np.int64)})


# ---- the surface mesh --------------------------------------------------------------------------

@pytest.mark.parametrize("nodes, size", [
    (np.zeros((0, 3)), 1.0),
    (np.array([[0, 0, 0], [0.2, 0.05, 0.1]]), 0.2),
    (np.array([[3.0, 4.0, 5.0]]), 0.0),
])
def test_size(nodes, size):
    assert ModelMesh(nodes, {}, {}).size == size


def test_triangles_stack_faces_in_map_order():
    A, B = np.array([[0, 1, 2], [1, 2, 3]]), np.array([[4, 5, 6]])
    mm = ModelMesh(np.zeros((7, 3)), {}, {5: A, 7: np.zeros((0, 3), int), 3: B})
    assert mm.triangles().tolist() == [[0, 1, 2], [1, 2, 3], [4, 5, 6]]
    for faces in ({}, {1: np.zeros((0, 3), int)}):
        t = ModelMesh(np.zeros((0, 3)), {}, faces).triangles()
        assert t.shape == (0, 3) and t.dtype == np.int64


def test_edge_table_keys_entries_and_cache():
    X = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], float)
    mm = ModelMesh(X, {}, {4: np.array([[0, 1, 2], [2, 1, 3]])})
    table = mm.edge_normals()
    assert [tag for tag, _ in table[(1, 2)]] == [4, 4]
    assert np.allclose(table[(1, 2)][0][1], [0, 0, 1])
    assert mm.edge_normals() is table
    assert mm.edge_kind(np.array([1, 2])) == "seam"
    assert mm.edge_kind(np.array([2, 1])) == "seam"


def test_edge_table_costs_the_collector_nothing():
    # a list per side kept every side of every kept display mesh in the collector's
    # walks: 25,000-80,000 per part, 0.2-0.4 s of full collection on a build's worker
    # thread, the interpreter lock held and the window stopped
    import gc
    X = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0]], float)
    table = ModelMesh(X, {}, {4: np.array([[0, 1, 2], [2, 1, 3]])}).edge_normals()
    # an entry is let go once it has been seen holding nothing the collector tracks,
    # and a side's tuple once its entries have been
    gc.collect()
    gc.collect()
    assert len(table) == 5 and not any(gc.is_tracked(v) for v in table.values())


@pytest.mark.parametrize("angle, flip, curvature, kind", [
    (90, False, None, "sharp"),
    (1, False, None, "tangent"),
    (3, False, None, "tangent"),      # a fillet's first facet at 36 elements per turn
    (5.2, True, None, "tangent"),
    (10, False, None, "tangent"),     # a cylinder split along its seam: a whole facet
    (12, True, None, "tangent"),
    (15, False, None, "sharp"),       # a real kink stays sharp
    (15, True, None, "sharp"),
    (7, False, 72, "sharp"),          # a finer mesh narrows the tolerance
    (6, False, 72, "tangent"),
    (20, False, 24, "sharp"),
    (14, False, 30, "tangent"),
    (1.9, False, 1000, "tangent"),    # never below 2 degrees
])
def test_edge_kind_by_angle_between_faces(angle, flip, curvature, kind):
    mm = two_faces(angle, flip)
    if curvature is not None:
        mm.curvature = curvature
    assert mm.edge_kind(np.array([0, 1])) == kind


def test_edge_kind_counts_four_fifths_and_skips_border_sides():
    up, side = np.array([0, 0, 1.0]), np.array([1.0, 0, 0])
    table = {}
    for i in range(10):
        table[(i, i + 1)] = [(1, up), (1, up)] if i < 8 else [(1, up), (2, side)]
    mm = ModelMesh(np.zeros((11, 3)), {}, {})
    mm._edge_normals = table
    assert mm.edge_kind(np.arange(11)) == "seam"
    for i in range(7, 10):
        table[(i, i + 1)] = [(1, up), (2, up)]
    assert mm.edge_kind(np.arange(11)) == "sharp"          # 7 seam, 3 tangent
    mm._edge_normals = {(0, 1): [(1, up)]}
    assert mm.edge_kind(np.array([0, 1])) == "sharp"
    assert mm.edge_kind(np.array([0])) == "sharp"


def test_degenerate_triangle_never_makes_a_side_tangent():
    X = np.array([[0, 0, 0], [1, 0, 0], [2, 0, 0], [0.5, 1, 0]], float)
    mm = ModelMesh(X, {}, {1: np.array([[0, 1, 2]]), 2: np.array([[1, 0, 3]])})
    assert np.all(mm.edge_normals()[(0, 1)][0][1] == 0)
    assert mm.edge_kind(np.array([0, 1])) == "sharp"


# ---- chains -------------------------------------------------------------------------------------

@pytest.mark.parametrize("segments, polylines", [
    ([], []),
    (np.zeros((0, 2), int), []),
    ([(3, 7)], [[3, 7]]),
    ([(2, 3), (0, 1), (1, 2)], [[3, 2, 1, 0]]),
    ([(0, 1), (1, 2), (2, 0)], [[0, 1, 2, 0]]),
    ([(0, 1), (1, 2), (1, 3)], [[0, 1, 2], [3, 1]]),
    ([(1, 2), (2, 0), (0, 3), (3, 4), (4, 0), (0, 1)], [[1, 2, 0, 3, 4, 0, 1]]),
    ([(0, 1), (1, 2), (2, 0), (0, 3), (3, 4), (4, 0)], [[0, 1, 2, 0], [0, 3, 4, 0]]),
    ([(4, 5), (5, 4)], [[4, 5]]),
    ([(0, 4), (2, 5), (1, 4), (3, 5), (0, 1), (5, 1), (5, 0)], [[2, 5, 3], [0, 4, 1, 0], [5, 1]]),
])
def test_chain(segments, polylines):
    out = D._chain(segments)
    assert [p.tolist() for p in out] == polylines
    assert all(p.dtype == np.int64 for p in out)
    assert [p.tolist() for p in D._chain(np.array(segments, dtype=np.int64).reshape(-1, 2))] == polylines


def test_chain_refuses_a_segment_of_three_nodes():
    with pytest.raises(ValueError):
        D._chain([(0, 1, 2)])


# ---- the mesh reader ----------------------------------------------------------------------------

NODES = "$Nodes\n4\n10 0 0 0\n20 1 0 0\n30 0 1 0\n40 0 0 1\n$EndNodes\n"
ELEMENTS = ("$Elements\n5\n1 15 2 0 1 10\n2 1 2 7 7 10 20\n3 1 2 7 7 20 30\n"
            "4 2 2 100003 3 10 20 30\n5 2 2 99999 1 10 30 40\n$EndElements\n")
HEAD = "$MeshFormat\n2.2 0 8\n$EndMeshFormat\n"


def write(tmp_path, text, newline="\n"):
    path = tmp_path / "m.msh"
    path.write_bytes(text.replace("\n", newline).encode())
    return str(path)


@pytest.mark.parametrize("newline", ["\n", "\r\n", "\r"])
def test_reader_takes_lines_and_tagged_triangles(tmp_path, newline):
    mm = D.read_msh_surface(write(tmp_path, HEAD + NODES + ELEMENTS, newline))
    assert mm.nodes.tolist() == [[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]]
    assert {k: [p.tolist() for p in v] for k, v in mm.curves.items()} == {7: [[0, 1, 2]]}
    assert {k: v.tolist() for k, v in mm.faces.items()} == {3: [[0, 1, 2]]}
    assert mm.faces[3].dtype == np.int64 and not hasattr(mm, "curvature")


def test_reader_tags_and_sections_in_any_order(tmp_path):
    elements = ("$Elements\n4\n1 1 2 100005 0 10 20\n2 2 2 100000 0 10 20 30\n"
                "3 1 3 12 12 0 20 30\n4 15 2 1 1 40\n$EndElements\n")
    mm = D.read_msh_surface(write(tmp_path, HEAD + elements + NODES))
    assert {k: [p.tolist() for p in v] for k, v in mm.curves.items()} == {100005: [[0, 1]], 12: [[1, 2]]}
    assert list(mm.faces) == [0]
    empty = D.read_msh_surface(write(tmp_path, HEAD + NODES + "$Elements\n1\n1 15 2 0 1 10\n$EndElements\n"))
    assert len(empty.nodes) == 4 and empty.curves == {} and empty.faces == {}


def test_reader_repeated_node_number_takes_the_later_row(tmp_path):
    nodes = "$Nodes\n3\n1 0 0 0\n2 1 0 0\n1 5 5 5\n$EndNodes\n"
    mm = D.read_msh_surface(write(tmp_path, nodes + "$Elements\n1\n1 1 2 3 3 1 2\n$EndElements\n"))
    assert len(mm.nodes) == 3 and mm.curves[3][0].tolist() == [2, 1]


@pytest.mark.parametrize("text, error", [
    (NODES.replace("$Nodes", "$Nodes ") + ELEMENTS, ValueError),
    (NODES, ValueError),
    (NODES + ELEMENTS.replace("10 30 40", "10 30 50"), KeyError),
    (NODES.replace("1 15 2 0 1 10", "") + ELEMENTS.replace("1 15 2 0 1 10", "1 15 2 0 1 50"), KeyError),
    (NODES.replace("\n4\n", "\n5\n") + ELEMENTS, ValueError),
    (NODES.replace("\n4\n", "\n3\n") + ELEMENTS, KeyError),
    (NODES.replace("20 1 0 0", "20 1 x 0") + ELEMENTS, ValueError),
])
def test_reader_failures(tmp_path, text, error):
    with pytest.raises(error):
        D.read_msh_surface(write(tmp_path, HEAD + text))


@pytest.mark.parametrize("kind, error, message", [
    ("fifo", OSError, "m.msh is not a regular file$"),
    ("folder", OSError, "m.msh is not a regular file$"),
    ("binary", ValueError, "m.msh is not an MSH 2.2 text mesh$"),
])
def test_the_reader_refuses_what_is_not_a_text_file_without_waiting(tmp_path, kind, error,
                                                                    message):
    path = tmp_path / "m.msh"
    {"fifo": lambda: os.mkfifo(path), "folder": path.mkdir,
     "binary": lambda: path.write_bytes(b"\x89PNG\r\n\x1a\n\xff")}[kind]()
    with pytest.raises(error, match=message):
        D.read_msh_surface(str(path))


# ---- views and the projection record ------------------------------------------------------------

S2, S6 = math.sqrt(2), math.sqrt(6)


@pytest.mark.parametrize("args, right, up, towards", [
    (("front",), (1, 0, 0), (0, 0, 1), (0, -1, 0)),
    (("back",), (-1, 0, 0), (0, 0, 1), (0, 1, 0)),
    (("bottom",), (1, 0, 0), (0, -1, 0), (0, 0, -1)),
    (("left",), (0, -1, 0), (0, 0, 1), (-1, 0, 0)),
    (("iso",), (1 / S2, 1 / S2, 0), (-1 / S6, 1 / S6, 2 / S6), np.array([1, -1, 1]) / math.sqrt(3)),
    (("top", (1, 0, 0)), (1, 0, 0), (0, 1, 0), (0, 0, 1)),
    (((0, 0, 2), (1, 0, 0)), (0, -1, 0), (1, 0, 0), (0, 0, 1)),
    (((0, -1, 0), (0, 1, 1)), (1, 0, 0), (0, 0, 1), (0, -1, 0)),
])
def test_view_axes(args, right, up, towards):
    r, u, t = D.view_axes(*args)
    assert np.allclose(r, right) and np.allclose(u, up) and np.allclose(t, towards)
    assert np.allclose(np.cross(r, u), t)


@pytest.mark.parametrize("args, error", [
    (("side",), KeyError), (((0, 0, 1),), ValueError),
    (((0, 0, 0), (0, 0, 1)), ValueError), (((0, 0, 1), (0, 0, 3)), ValueError),
])
def test_view_axes_refuses(args, error):
    with pytest.raises(error):
        D.view_axes(*args)


def test_projection_record_and_bbox():
    pr = Projection()
    assert [getattr(pr, n) for n in ("visible", "tangent", "hidden", "circles", "hatch", "snap",
                                     "visible3d")] == [[]] * 7
    assert pr.bounds is None and pr.axes is None and pr.cut is None
    assert [b.tolist() for b in pr.bbox()] == [[0, 0], [0, 0]]
    pr.hidden.append(np.array([[1.0, 2.0], [3.0, -1.0]]))
    pr.visible.append(np.zeros((0, 2)))
    pr.circles.append((np.array([50.0, 50.0]), 10.0, True))
    pr.snap.append(np.array([-9.0, -9.0]))
    assert [b.tolist() for b in pr.bbox()] == [[1, -1], [3, 2]]
    pr.bounds = (np.zeros(2), np.ones(2))
    assert pr.bbox() is pr.bounds
    assert Projection().bounds is None


# ---- sampling and runs ---------------------------------------------------------------------------

def test_sample():
    P = np.array([[0, 0, 0], [3, 0, 0]], float)
    assert D._sample(P)[:, 0].tolist() == [0, 1, 2, 3]
    Q = np.random.default_rng(1).random((5, 2))
    assert D._sample(Q, 4).shape == (17, 2)
    one = D._sample(Q, 1)
    assert np.array_equal(one, Q) and one is not Q
    for P in (Q[:1], Q[:0]):
        assert D._sample(P) is P


V, H = False, True


@pytest.mark.parametrize("flags, visible, hidden", [
    ([], [], []), ([V], [], []),
    ([V, V, V], [(0, 3)], []), ([V, V], [(0, 2)], []), ([H, H, H], [], [(0, 3)]),
    ([V, V, H, H, H, V, V], [(0, 3), (5, 7)], [(2, 6)]),
    ([V, H, H, H], [], [(0, 4)]),  # a stub at either end goes to the hidden run
    ([H, H, H, V], [], [(0, 4)]),
    ([V, H], [(0, 2)], []), ([H, V], [], [(0, 2)]),
    ([H, H, V, H, H], [(2, 4)], [(0, 3), (3, 5)]),
])
def test_runs(flags, visible, hidden):
    m = len(flags)
    P2 = np.arange(2 * m, dtype=float).reshape(m, 2)
    P3 = np.arange(3 * m, dtype=float).reshape(m, 3)
    vis, hid, vis3 = D._runs(P2, np.array(flags, bool), P3)
    assert [p.tolist() for p in vis] == [P2[a:b].tolist() for a, b in visible]
    assert [p.tolist() for p in hid] == [P2[a:b].tolist() for a, b in hidden]
    assert [p.tolist() for p in vis3] == [P3[a:b].tolist() for a, b in visible]
    assert len(D._runs(P2, np.array(flags, bool))) == 2


# ---- the occlusion grid ----------------------------------------------------------------------------

def grid(tris, depths, G=64):
    T2 = np.asarray(tris, float).reshape(-1, 3, 2)
    return D._Occluders(T2, np.asarray(depths, float).reshape(-1, 3), G)


def test_occluders_without_triangles_or_points():
    occ = grid(np.zeros((0, 3, 2)), np.zeros((0, 3)))
    assert occ.lo.tolist() == [0, 0] and np.allclose(occ.cell, 1 / 64) and occ.buckets == {}
    assert occ.hidden(np.zeros((2, 2)), np.zeros(2), 0.0).tolist() == [False, False]
    flat = grid([[[0, 0], [1, 1], [2, 2]]], [[1, 1, 1]])
    assert flat.buckets == {} and not flat.hidden([[1.0, 1.0]], [0.0], 0.0).any()
    big = grid([[[0, 0], [1, 0], [0, 1]]], [[1, 1, 1]])
    assert big.hidden(np.zeros((0, 2)), np.zeros(0), 0.0).shape == (0,)


def test_occluders_cover_depth_and_border():
    tri = [[0, 0], [1, 0], [0, 1]]
    for winding in (tri, tri[::-1]):
        occ = grid([winding], [[1, 1, 1]])
        pts = np.array([[0.25, 0.25], [0.5, 0.0], [0.0, 0.0], [0.25, 0.25], [0.25, 0.25], [0.9, 0.9],
                        [-0.1, 0.1]])
        z = np.array([0.0, 0.0, 0.0, 0.95, 1.2, 0.0, 0.0])
        assert occ.hidden(pts, z, 0.1).tolist() == [True, False, False, False, False, False, False]
    occ = grid([tri], [[1, 1, 1]])
    assert occ.hidden([[0.05, 0.3]], [0.0], 0.0, margin=0.1).tolist() == [False]
    assert occ.hidden([[0.3, 0.3]], [0.0], 0.0, margin=0.1).tolist() == [True]
    # a point on the grid's right border lies outside it
    assert occ.hidden([[1.0, 0.0]], [0.0], 0.0).tolist() == [False]


def test_occluders_register_a_view_wide_triangle_everywhere():
    occ = grid([[[0, 0], [2, 0], [0, 2]], [[0, 0], [0.01, 0], [0, 0.01]]], [[1] * 3, [1] * 3], G=8)
    assert len(occ.buckets) == 64 and occ.buckets[(0, 0)] == [0, 1]
    assert occ.buckets[(7, 0)] == [0]


def test_occluders_match_testing_every_triangle():
    rng = np.random.default_rng(3)
    T2 = rng.random((300, 3, 2))
    Tz = rng.random((300, 3))
    P2 = rng.random((500, 2))
    Pz = rng.random(500)
    occ = D._Occluders(T2, Tz, 16)
    brute = np.zeros(500, bool)
    for t in range(300):
        A, B, C = T2[t]
        det = (B - A)[0] * (C - A)[1] - (B - A)[1] * (C - A)[0]
        d = P2 - A
        u = (d[:, 0] * (C - A)[1] - d[:, 1] * (C - A)[0]) / det
        v = ((B - A)[0] * d[:, 1] - (B - A)[1] * d[:, 0]) / det
        w = 1 - u - v
        zt = w * Tz[t, 0] + u * Tz[t, 1] + v * Tz[t, 2]
        brute |= (w > 1e-7) & (u > 1e-7) & (v > 1e-7) & (zt > Pz + 0.01)
    assert np.array_equal(occ.hidden(P2, Pz, 0.01), brute) and brute.any()


# ---- projection of hand-made meshes -------------------------------------------------------------

def plate_and_line():
    """A square plate in the plane y = -1 and a line behind it at y = 0, z = 0.5."""
    line = np.stack([np.linspace(-0.5, 1.5, 9), np.zeros(9), np.full(9, 0.5)], axis=1)
    X = np.vstack([[[0, -1, 0], [1, -1, 0], [1, -1, 1], [0, -1, 1]], line])
    return ModelMesh(X, {1: [np.arange(4, 13)]}, {1: np.array([[0, 1, 2], [0, 2, 3]])})


def test_line_behind_a_plate_is_hidden_in_the_middle():
    mm = plate_and_line()
    pr = D.project(mm, "front")
    assert len(pr.visible) == 2 and len(pr.hidden) == 1
    h = pr.hidden[0]
    assert h[0, 0] == pytest.approx(0.0, abs=0.1) and h[-1, 0] == pytest.approx(1.0, abs=0.1)
    assert len(pr.visible3d) == 2 and pr.visible3d[0].shape[1] == 3
    assert [p.tolist() for p in pr.snap] == [[-0.5, 0.5], [1.5, 0.5]]
    assert np.allclose(pr.axes[2], [0, -1, 0]) and pr.cut is None
    plain = D.project(mm, "front", hidden=False)
    assert plain.hidden == [] and len(plain.visible) == 2
    back = D.project(mm, "back")
    assert back.hidden == [] and len(back.visible) == 1


def test_without_triangles_everything_is_visible():
    X = np.array([[0, 0, 0], [1, 0, 0], [1, 0, 1]], float)
    mm = ModelMesh(X, {1: [np.array([0, 1, 2])]}, {})
    pr = D.project(mm, "front")
    assert len(pr.visible) == 1 and pr.visible[0].shape == (7, 2) and pr.hidden == []


@pytest.mark.parametrize("n, circle", [(5, False), (6, True), (24, True)])
def test_closed_edge_seen_end_on_is_a_circle(n, circle):
    X = ring(n, 0.5) + [1.0, 2.0, 0.0]
    mm = ModelMesh(X, {3: [np.r_[np.arange(n), 0]]}, {})
    pr = D.project(mm, "top")
    assert bool(pr.circles) == circle
    if circle:
        c, r, vis = pr.circles[0]
        assert np.allclose(c, [1, 2]) and r == pytest.approx(0.5) and vis
        assert len(pr.snap) == 3 and np.allclose(pr.snap[2], c)
    assert not D.project(mm, "front").circles


def test_silhouettes_of_a_cylinder_seen_from_the_side():
    mm = tube(twist=False)
    mm.curves = {}
    pr = D.project(mm, "front")
    xs = sorted(round(float(p[:, 0].mean()), 6) for p in pr.visible)
    assert xs == [-1.0, 1.0] and pr.snap == [] and pr.circles == []


def test_hole_wall_seen_along_the_hole_has_no_silhouette_and_hides_nothing():
    mm = tube(twist=True)
    pr = D.project(mm, "top")
    assert pr.hidden == [] and len(pr.visible) == 1
    assert len(pr.circles) == 1 and pr.circles[0][2]
    below = D.project(mm, "bottom")
    assert below.hidden == [] and len(below.visible) == 1


def test_flat_face_near_edge_on_still_hides():
    t = math.tan(math.radians(5))
    X = np.array([[0, -2, 0.4], [1, -2, 0.4], [1, 0, 0.4 + 2 * t], [0, 0, 0.4 + 2 * t],
                  [-0.5, 1, 0.48], [1.5, 1, 0.48]], float)
    mm = ModelMesh(X, {1: [np.array([4, 5])]}, {1: np.array([[0, 1, 2], [0, 2, 3]])})
    assert len(D.project(mm, "front").hidden) == 1


def test_seam_and_tangent_edges():
    X = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [1, 1, 0], [0.5, -1, 0], [0.5, 2, 0.01]], float)
    faces = {1: np.array([[0, 1, 2], [2, 1, 3], [1, 0, 4]]), 2: np.array([[2, 3, 5]])}
    mm = ModelMesh(X, {1: [np.array([1, 2])], 2: [np.array([2, 3])]}, faces)
    pr = D.project(mm, "top")
    assert pr.visible == [] and len(pr.tangent) == 1 and pr.visible3d == []
    assert len(pr.snap) == 2


def test_cut_plane_hatches_faces_in_it():
    mm = cube()
    plane = ((0, 0, 1), (0, 0, 5))
    pr = D.project(mm, "top", cut_plane=plane)
    assert pr.cut is plane
    assert len(pr.hatch) == 1 and pr.hatch[0].shape == (2, 3, 2)
    assert D.project(mm, "top", cut_plane=((0, 0, 0.5), (0, 0, 1))).hatch == []


# ---- polygons and clipping ----------------------------------------------------------------------

SQUARE = np.array([[0, 0], [1, 0], [1, 1], [0, 1]], float)


@pytest.mark.parametrize("P, area", [
    (SQUARE, 1.0), (SQUARE[::-1], -1.0), (np.vstack([SQUARE, SQUARE[:1]]), 1.0),
    (np.array([[0, 0], [2, 0], [0, 2]], float), 2.0), (SQUARE[:2], 0.0),
])
def test_polygon_area(P, area):
    assert D._polygon_area(P) == area and isinstance(D._polygon_area(P), float)


def test_inside():
    assert D._inside(SQUARE, [[0.5, 0.5], [2, 0.5], [0.5, -1]]).tolist() == [True, False, False]
    assert D._inside(SQUARE, [0.5, 0.5, 2, 0.5]).tolist() == [True, False]
    empty = D._inside(SQUARE, np.zeros((0, 2)))
    assert empty.shape == (0,) and empty.dtype == bool
    with pytest.raises(ValueError):
        D._inside(SQUARE, [1, 2, 3])


@pytest.mark.parametrize("P, pieces", [
    ([(-1, 0.5), (2, 0.5)], [[(0, 0.5), (1, 0.5)]]),
    ([(-1, 0.5), (0.5, 0.5), (2, 0.5)], [[(0, 0.5), (0.5, 0.5), (1, 0.5)]]),
    ([(0.5, 0.5), (0.5, 2), (0.8, 2), (0.8, 0.5)], [[(0.5, 0.5), (0.5, 1)], [(0.8, 1), (0.8, 0.5)]]),
    ([(0.2, 0.2), (0.4, 0.3), (0.6, 0.8)], [[(0.2, 0.2), (0.4, 0.3), (0.6, 0.8)]]),
    ([(2, 2), (3, 3)], []), ([(0.5, 0.5)], []), ([], []),
    ([(-1, -1), (2, 2)], [[(0, 0), (1, 1)]]),
    ([(-0.5, 0.2), (0.5, 0.2), (0.5, 1.5), (0.7, 1.5), (0.7, 0.2), (1.5, 0.2)],
     [[(0, 0.2), (0.5, 0.2), (0.5, 1)], [(0.7, 1), (0.7, 0.2), (1, 0.2)]]),
    ([(0.5, 0.5), (1.5, 0.5), (1.5, 0.7), (0.5, 0.7), (0.5, 0.5)],
     [[(0.5, 0.5), (1, 0.5)], [(1, 0.7), (0.5, 0.7), (0.5, 0.5)]]),
])
def test_clip_polyline(P, pieces):
    out = D.clip_polyline(P, SQUARE)
    assert len(out) == len(pieces)
    for got, want in zip(out, pieces):
        assert np.allclose(got, want, atol=1e-12)


# ---- details -------------------------------------------------------------------------------------

def test_detail_circle():
    poly = D.detail_boundary({"centre": [0, 0], "r": 1})
    assert poly.shape == (72, 2) and np.allclose(poly[0], [1, 0])
    assert np.allclose(poly[1], [math.cos(math.radians(5)), math.sin(math.radians(5))])
    assert np.allclose(poly[-1], [math.cos(math.radians(355)), math.sin(math.radians(355))])


@pytest.mark.parametrize("d, message", [
    ({"centre": [0, 0], "r": 0}, "a detail circle needs a radius greater than zero"),
    ({"shape": "circle", "centre": [0, 0], "r": -1}, "a detail circle needs a radius greater than zero"),
    ({"centre": [0, 0], "r": float("nan")}, "a detail circle needs a radius greater than zero"),
    ({"shape": "rect", "rect": [0, 0, 0, 5]}, "a detail rectangle needs a width and a height"),
    ({"shape": "rect", "rect": [0, 0, 5, 0]}, "a detail rectangle needs a width and a height"),
    ({"shape": "free", "points": [[0, 0], [1, 1]]}, "a freehand detail outline needs three points"),
    ({"shape": "free"}, "a freehand detail outline needs three points"),
    ({"shape": "lasso", "points": [[0, 0], [1, 1], [2, 2]]}, "a freehand detail outline needs three points"),
])
def test_detail_boundary_refuses(d, message):
    with pytest.raises(ValueError, match=message):
        D.detail_boundary(d)


def test_detail_rect_and_free():
    a = D.detail_boundary({"shape": "rect", "rect": [2, 3, 0, 1]})
    assert a.tolist() == [[0, 1], [2, 1], [2, 3], [0, 3]]
    assert D.detail_boundary({"shape": "rect", "rect": [0, 1, 2, 3]}).tolist() == a.tolist()
    cw = [[0, 0], [0, 1], [1, 0]]
    assert D.detail_boundary({"shape": "free", "points": cw}).tolist() == cw
    flat = D.detail_boundary({"shape": "free", "points": [0, 0, 1, 0, 0, 1]})
    assert flat.tolist() == [[0, 0], [1, 0], [0, 1]]


def test_detail_projection():
    parent = Projection()
    parent.visible.append(np.array([[-1, 0.5], [0.3, 0.5], [0.3, 2], [0.6, 2], [0.6, 0.5], [2, 0.5]]))
    parent.hidden.append(np.array([[5.0, 5.0], [6.0, 6.0]]))
    parent.circles += [(np.array([0.9, 0.9]), 3.0, True), (np.array([1.5, 0.5]), 2.0, False)]
    parent.hatch += [np.array([[[0.1, 0.1], [0.2, 0.1], [0.1, 0.2]], [[3, 3], [4, 3], [3, 4]]], float),
                     np.array([[[5, 5], [6, 5], [5, 6]]], float),
                     np.array([[[0.5, 0.5], [0.6, 0.5], [0.5, 0.6]]] * 3, float)]
    parent.snap += [np.array([0.5, 0.5]), np.array([3.0, 3.0])]
    parent.visible3d.append(np.zeros((2, 3)))
    parent.axes = D.view_axes("front")
    parent.cut = ((0, 0, 0), (0, 0, 1))
    out = D.detail_projection(parent, SQUARE)
    assert len(out.visible) == 2 and out.hidden == [] and out.tangent == []
    assert [c[1] for c in out.circles] == [3.0]
    assert [h.shape for h in out.hatch] == [(1, 3, 2), (3, 3, 2)]
    assert [p.tolist() for p in out.snap] == [[0.5, 0.5]]
    assert out.visible3d == [] and out.axes is None and out.cut is None
    assert [b.tolist() for b in out.bbox()] == [[0, 0], [1, 1]]
    empty = D.detail_projection(Projection(), SQUARE + 10)
    assert [b.tolist() for b in empty.bbox()] == [[10, 10], [11, 11]]


# ---- orientation and mass properties ---------------------------------------------------------------

TET = np.array([[0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1]], float)


@pytest.mark.parametrize("T, want", [
    ([[0, 1, 2], [0, 1, 3], [0, 2, 3], [1, 2, 3]], [[2, 1, 0], [0, 1, 3], [3, 2, 0], [1, 2, 3]]),
    ([[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]], [[0, 2, 1], [0, 1, 3], [0, 3, 2], [1, 2, 3]]),
    ([[1, 2, 3]], [[1, 2, 3]]),
    ([[3, 2, 1]], [[1, 2, 3]]),
    ([[0, 1, 2]], [[0, 1, 2]]),
    ([[0, 2, 1]], [[0, 2, 1]]),
])
def test_oriented_tetrahedron_and_single_triangles(T, want):
    out = D._oriented(ModelMesh(TET, {}, {1: np.array(T)}))
    assert out.tolist() == want and out.dtype == np.int64


def grid_box(lo, k, seed):
    """A unit box at ``lo`` with a k x k grid of quads on each face (one face tag per
    side, shared nodes), every triangle turned at random by ``seed``."""
    rng = np.random.default_rng(seed)
    t = np.linspace(0, 1, k + 1)
    nodes, faces = {}, {}
    def node(p):
        return nodes.setdefault(tuple(np.round(p, 12)), len(nodes))
    for f, (axis, side) in enumerate([(a, s) for a in range(3) for s in (0, 1)], 1):
        u, v = [d for d in range(3) if d != axis]
        rows = []
        for i in range(k):
            for j in range(k):
                ids = []
                for di, dj in ((0, 0), (1, 0), (1, 1), (0, 1)):
                    p = np.zeros(3)
                    p[axis], p[u], p[v] = side, t[i + di], t[j + dj]
                    ids.append(node(p))
                rows += [[ids[0], ids[1], ids[2]], [ids[0], ids[2], ids[3]]]
        T = np.array(rows, dtype=np.int64)
        turn = rng.random(len(T)) < 0.5
        T[turn] = T[turn][:, ::-1]
        faces[f] = T
    X = np.array(list(nodes), float) + np.asarray(lo, float)
    return ModelMesh(X, {}, faces)


@pytest.mark.parametrize("k, seeds", [(1, (0,)), (6, (1,)), (9, (2, 3)), (5, (4, 5, 6))])
def test_oriented_turns_every_triangle_of_every_body_outwards(k, seeds):
    boxes = [grid_box((3.0 * i, 0, 0), k, s) for i, s in enumerate(seeds)]
    X, faces, base = [], {}, 0
    for i, b in enumerate(boxes):
        faces.update({10 * i + t: T + base for t, T in b.faces.items()})
        X.append(b.nodes)
        base += len(b.nodes)
    mm = ModelMesh(np.vstack(X), {}, faces)
    out = D._oriented(mm)
    T0 = mm.triangles()
    assert out.shape == T0.shape
    # each row is its own triangle, as given or reversed
    assert np.array_equal(np.sort(out, axis=1), np.sort(T0, axis=1))
    P = mm.nodes[out]
    n = np.cross(P[:, 1] - P[:, 0], P[:, 2] - P[:, 0])
    centre = np.floor(P.mean(axis=1) / 3.0)[:, :1] * [3.0, 0, 0] + 0.5
    assert np.all(np.einsum("ij,ij->i", n, P.mean(axis=1) - centre) > 0)


def test_a_mesh_keeps_its_orientation_read_only(monkeypatch):
    from qorvane.gui._designtree import flat_faces
    mm = grid_box((0, 0, 0), 3, 7)
    T = mm.oriented()
    assert np.array_equal(T, D._oriented(mm)) and mm.oriented() is T
    with pytest.raises(ValueError):
        T[0, 0] = 0
    monkeypatch.setattr(D, "_oriented", lambda mm: pytest.fail("oriented again"))
    assert sorted(flat_faces(mm)) == [1, 2, 3, 4, 5, 6]
    assert D.mass_properties(mm)["volume"] == pytest.approx(1.0)


def test_oriented_merges_face_copies_and_turns_each_body():
    mm = cube(own_nodes=True, inward=True)
    out = D._oriented(mm)
    assert out.shape == (12, 3)
    X = mm.nodes
    n = np.cross(X[out[:, 1]] - X[out[:, 0]], X[out[:, 2]] - X[out[:, 0]])
    centres = X[out].mean(axis=1) - 0.5
    assert np.all(np.einsum("ij,ij->i", n, centres) > 0)
    # every corner refers to the highest-numbered copy of its position
    for k in np.unique(out):
        assert k == max(i for i in range(len(X)) if np.array_equal(X[i], X[k]))
    a, b = cube(), cube((3, 0, 0), (4, 1, 1), inward=True)
    both = ModelMesh(np.vstack([a.nodes, b.nodes]), {},
                     {**a.faces, **{k + 6: v + 8 for k, v in b.faces.items()}})
    assert D.mass_properties(both)["volume"] == pytest.approx(2.0)
    assert D._oriented(ModelMesh(np.zeros((0, 3)), {}, {})).shape == (0, 3)


@pytest.mark.parametrize("mm, density, volume, area, centre, inertia", [
    (cube(), 1.0, 1.0, 6.0, (0.5, 0.5, 0.5), (1 / 6, 1 / 6, 1 / 6)),
    (cube(inward=True), 1.0, 1.0, 6.0, (0.5, 0.5, 0.5), (1 / 6, 1 / 6, 1 / 6)),
    (cube((100, -50, 7), (101, -49, 8)), 1.0, 1.0, 6.0, (100.5, -49.5, 7.5), (1 / 6, 1 / 6, 1 / 6)),
    (cube(), 7850.0, 1.0, 6.0, (0.5, 0.5, 0.5), (7850 / 6,) * 3),
    (cube((0, 0, 0), (2, 1, 1)), 1.0, 2.0, 10.0, (1, 0.5, 0.5), (1 / 3, 5 / 6, 5 / 6)),
])
def test_mass_properties(mm, density, volume, area, centre, inertia):
    mp = D.mass_properties(mm, density)
    assert list(mp) == ["volume", "area", "mass", "centre", "inertia", "principal"]
    assert mp["volume"] == pytest.approx(volume) and mp["area"] == pytest.approx(area)
    assert mp["mass"] == pytest.approx(density * volume)
    assert np.allclose(mp["centre"], centre)
    assert np.allclose(mp["inertia"], np.diag(inertia), atol=1e-7 * max(inertia))
    assert np.allclose(mp["principal"], sorted(inertia), atol=1e-7 * max(inertia))


def test_mass_properties_without_volume_or_with_exact_values():
    with pytest.raises(ValueError, match="the part encloses no volume"):
        D.mass_properties(ModelMesh(np.zeros((0, 3)), {}, {}))
    mm = ModelMesh(np.zeros((0, 3)), {}, {})
    mm.exact = {"volume": 2.5, "area": 9.0, "centre": [1, 2, 3], "inertia": np.diag([1.0, 2.0, 3.0])}
    mp = D.mass_properties(mm, 2.0)
    assert mp["volume"] == 2.5 and mp["area"] == 9.0 and mp["mass"] == 5.0 and mp["exact"] is True
    assert mp["centre"].tolist() == [1, 2, 3] and mp["principal"].tolist() == [2, 4, 6]
    c = cube()
    c.exact = {}
    assert "exact" not in D.mass_properties(c)


def test_import_needs_numpy_only():
    code = ("import sys; import qorvane.drawing; "
            "print(sorted(m for m in sys.modules if m.split('.')[0] in "
            "('matplotlib', 'gmsh', 'scipy') or m in ('qorvane._core', 'qorvane.geometry', "
            "'qorvane.model', 'qorvane.letterface')))")
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "[]"
