"""qorvane.plot: cell tables, boundary faces, colour limits, axes and the drawing functions."""

import math
import pathlib
import subprocess
import sys

import matplotlib

matplotlib.use("Agg")

import matplotlib.pyplot as plt  # noqa: E402
import numpy as np  # noqa: E402
import pytest  # noqa: E402
from matplotlib.collections import LineCollection, PolyCollection  # noqa: E402
from PIL import Image  # noqa: E402

from qorvane import plot  # noqa: E402
from qorvane.model import Mesh  # noqa: E402

from ._mesh_stand_in import StandInMesh  # noqa: E402

ROOT = pathlib.Path(__file__).resolve().parents[1]


pytestmark = pytest.mark.usefixtures("close_figures")


TET = [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1)]


def mesh_of(nodes, groups, dim=3):
    return StandInMesh(nodes, groups, dim=dim)


def corner_sets(faces):
    return sorted(tuple(sorted(c)) for c, _ in faces)


# --- tables and boundary faces -------------------------------------------------------------

def test_tables():
    assert plot._FACES3D["tet10"] == plot._FACES3D["tet4"]


@pytest.mark.parametrize("cell, x, area", [
    ("tri3", [(0, 0), (1, 0), (0, 1)], 0.5),
    ("tri6", [(0, 0), (1, 0), (0, 1), (0.5, 0), (0.5, 0.5), (0, 0.5)], 0.5),
    ("quad4", [(0, 0), (1, 0), (1, 1), (0, 1)], 1.0),
    ("quad9", [(0, 0), (1, 0), (1, 1), (0, 1), (0.5, 0), (1, 0.5), (0.5, 1), (0, 0.5),
               (0.5, 0.5)], 1.0),
])
def test_subtriangles_tile_the_cell_counter_clockwise(cell, x, area):
    x = np.array(x, dtype=float)
    # every node is a corner of some triangle, so the colours follow the midside values
    assert {i for t in plot._SUBTRI[cell] for i in t} == set(range(len(x)))
    total = 0.0
    for a, b, c in plot._SUBTRI[cell]:
        u, v = x[b] - x[a], x[c] - x[a]
        signed = 0.5 * (u[0] * v[1] - u[1] * v[0])
        assert signed > 0
        total += signed
    assert total == pytest.approx(area)


@pytest.mark.parametrize("cell, nodes", [
    ("tet4", TET),
    ("hex8", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1),
              (0, 1, 1)]),
    ("prism6", [(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (0, 1, 1)]),
    ("pyramid5", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0.5, 0.5, 1)]),
])
def test_face_normals_point_out(cell, nodes):
    x = np.array(nodes, dtype=float)
    centre = x.mean(axis=0)
    for face in plot._FACES3D[cell]:
        p = x[list(face)]
        n = np.cross(p[1] - p[0], p[2] - p[0])
        assert np.dot(n, p.mean(axis=0) - centre) > 0


def test_boundary_faces_of_one_tet():
    m = mesh_of(TET, [("tet4", [[0, 1, 2, 3]])])
    assert plot.boundary_faces(m) == [((0, 2, 1), 0), ((0, 1, 3), 0), ((0, 3, 2), 0),
                                      ((1, 2, 3), 0)]


def test_boundary_faces_drop_shared_faces_in_any_order():
    nodes = TET + [(1, 1, 1)]
    m = mesh_of(nodes, [("tet4", [[0, 1, 2, 3], [2, 1, 4, 3]])])
    faces = plot.boundary_faces(m)
    assert len(faces) == 6 and (1, 2, 3) not in corner_sets(faces)
    assert {o for _, o in faces} == {0, 1}
    three = mesh_of(nodes + [(-1, -1, -1)], [("tet4", [[0, 1, 2, 3], [2, 1, 4, 3],
                                                       [1, 2, 3, 5]])])
    assert (1, 2, 3) not in corner_sets(plot.boundary_faces(three))


def test_boundary_faces_mixed_types():
    cube = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (1, 1, 1),
            (0, 1, 1)]
    two_hex = cube + [(0, 0, 2), (1, 0, 2), (1, 1, 2), (0, 1, 2)]
    m = mesh_of(two_hex, [("hex8", [list(range(8)), [4, 5, 6, 7, 8, 9, 10, 11]])])
    assert len(plot.boundary_faces(m)) == 10
    hp = mesh_of(cube + [(0.5, 0.5, 2)], [("hex8", [list(range(8))]),
                                          ("pyramid5", [[4, 5, 6, 7, 8]])])
    assert len(plot.boundary_faces(hp)) == 9
    pt = mesh_of([(0, 0, 0), (1, 0, 0), (0, 1, 0), (0, 0, 1), (1, 0, 1), (0, 1, 1),
                  (0, 0, -1)], [("prism6", [[0, 1, 2, 3, 4, 5]]), ("tet4", [[0, 2, 1, 6]])])
    assert len(plot.boundary_faces(pt)) == 7
    # a quadrilateral face never cancels a triangle on three of its corners
    qt = mesh_of(cube + [(0.5, -1, 0.5)], [("hex8", [list(range(8))]),
                                           ("tet4", [[0, 1, 5, 8]])])
    assert len(plot.boundary_faces(qt)) == 10


def test_boundary_faces_tet10_equal_tet4():
    t4 = mesh_of(TET, [("tet4", [[0, 1, 2, 3]])])
    mids = [(0.5, 0, 0), (0.5, 0.5, 0), (0, 0.5, 0), (0, 0, 0.5), (0.5, 0, 0.5), (0, 0.5, 0.5)]
    t10 = mesh_of(TET + mids, [("tet10", [list(range(10))])])
    assert plot.boundary_faces(t10) == plot.boundary_faces(t4)


@pytest.mark.parametrize("element, n", [("tet4", (3, 2, 2)), ("hex8", (4, 3, 2)),
                                        ("tet10", (2, 2, 1))])
def test_boundary_faces_against_a_count_of_every_face(element, n):
    m = Mesh.cuboid(1.0, 0.6, 0.4, *n, element=element)
    seen = {}
    for t, (conn, ids) in m.cells_by_type().items():
        for row, cell in zip(conn.tolist(), ids.tolist()):
            for face in plot._FACES3D[t]:
                corners = tuple(row[i] for i in face)
                seen.setdefault(tuple(sorted(corners)), []).append((corners, cell))
    once = sorted(v[0] for v in seen.values() if len(v) == 1)
    faces = plot.boundary_faces(m)
    assert sorted(faces) == once
    F, owners = plot.boundary_face_arrays(m)
    assert [(tuple(i for i in r if i >= 0), o) for r, o in zip(F.tolist(), owners.tolist())] \
        == faces
    # the arrays are shared by every later call: nobody may change them
    assert plot.boundary_face_arrays(m)[0] is F
    with pytest.raises(ValueError):
        F[0, 0] = 0


def test_boundary_faces_refuse_2d():
    with pytest.raises(KeyError, match="quad4"):
        plot.boundary_faces(Mesh.rectangle(1, 1, 1, 1))


def test_points():
    m = Mesh.rectangle(1, 1, 1, 1)
    for d, s in ((None, 1.0), (np.ones((4, 2)), 0)):
        x = plot.deformed_points(m, d, s)
        assert np.array_equal(x, m.nodes) and x is not m.nodes
    x = plot.deformed_points(m, np.ones((4, 2)), 10)
    assert np.array_equal(x[:, :2], m.nodes[:, :2] + 10) and not x[:, 2].any()
    x[0, 0] = 5
    assert m.nodes[0, 0] == 0
    b = Mesh.cuboid(1, 1, 1, 1, 1, 1)
    assert np.array_equal(plot.deformed_points(b, np.ones((8, 3)), 2), b.nodes + 2)
    with pytest.raises((ValueError, IndexError)):
        plot.deformed_points(m, np.ones((3, 2)), 1.0)


# --- colour limits, axes, finishing --------------------------------------------------------

@pytest.mark.parametrize("values, cmap, clim, expected", [
    ([-1, 3], None, None, ("RdBu_r", -3, 3)),
    ([-0.1, 3], None, None, ("viridis", -0.1, 3)),
    ([-3, -1], None, None, ("viridis", -3, -1)),
    ([5.0, 5.0], None, None, ("viridis", 4.95, 5.05)),
    ([0, 0], None, None, ("viridis", 0, 1.0)),
    ([-1, 3], "jet", None, ("jet", -1, 3)),
    ([-5, 5], None, (0, 10), ("viridis", 0, 10)),
    ([0, 1], None, (-2, 8), ("RdBu_r", -2, 8)),
    ([1, np.nan, 2], None, None, ("viridis", 1, 2)),
    # an infinite entry (an endless fatigue life) left the finite values one colour
    ([np.inf, 1, 3], None, None, ("viridis", 1, 3)),
    ([-np.inf, -1, 3], None, None, ("RdBu_r", -3, 3)),
    ([np.nan, np.nan], None, None, ("viridis", 0, 1.0)),
    ([0, 1], None, (3, 3), ("viridis", 3, 4)),
])
def test_cmap_limits(values, cmap, clim, expected):
    got = plot._cmap_limits(values, cmap, clim)
    assert got[0] == expected[0] and got[1:] == pytest.approx(expected[1:])


def test_cmap_limits_bad_clim():
    with pytest.raises(ValueError):
        plot._cmap_limits([1, 2], None, (1, 2, 3))


@pytest.mark.parametrize("extent, size", [
    ((2.0, 1.0), (9.0, 6.3)), ((1.0, 1.0), (7.0, 5.5)), ((1.6, 1.0), (7.0, 5.5)),
    ((1.0, 0.0), (7.0, 5.0)), (None, (7.0, 5.0)), ((100.0, 1.0), (9.0, 3.3)),
    ((4.0, 1.0), (9.0, 4.05)), ((0.01, 1.0), (7.0, 5.5)),
])
def test_axes_sizes(extent, size):
    ax = plot._axes(None, 2, extent)
    assert tuple(ax.figure.get_size_inches()) == pytest.approx(size)


def test_axes_given_and_3d():
    fig, ax = plt.subplots()
    before = plt.get_fignums()
    assert plot._axes(ax, 2, (1, 1)) is ax and plt.get_fignums() == before
    ax3 = plot._axes(None, 3, (100.0, 1.0))
    assert ax3.name == "3d" and tuple(ax3.figure.get_size_inches()) == (8, 6)


def test_box_aspect():
    assert plot._box_aspect([0, 0, 0], [10, 1, 0]).tolist() == [10, 2, 2]
    assert plot._box_aspect([1, 1, 1], [1, 1, 1]).tolist() == [1e-12] * 3


@pytest.mark.parametrize("span, aspect, title", [
    (13, "auto", "T (axes not to scale)"), (12, 1.0, "T"),
])
def test_finish_2d_aspect(span, aspect, title):
    fig, ax = plt.subplots()
    ax.plot([0, span], [0, 1])
    assert plot._finish(ax, "T", None, 2) is ax
    assert ax.get_aspect() == aspect and ax.get_title() == title
    assert (ax.get_xlabel(), ax.get_ylabel()) == ("x", "y")


def test_finish_untitled_long_strip_and_save(tmp_path):
    fig, ax = plt.subplots()
    ax.plot([0, 20], [0, 1])
    path = tmp_path / "f.png"
    plot._finish(ax, None, str(path), 2)
    assert ax.get_title() == " (axes not to scale)"
    assert plt.fignum_exists(fig.number)
    with Image.open(path) as im:
        assert im.info["dpi"] == pytest.approx((150, 150), abs=0.1)
    for empty in (None, ""):
        fig2, ax2 = plt.subplots()
        plot._finish(ax2, "x", empty, 2)
    assert [p.name for p in tmp_path.iterdir()] == ["f.png"]


def test_finish_3d_labels():
    ax = plot._axes(None, 3)
    plot._finish(ax, "", None, 3)
    assert (ax.get_xlabel(), ax.get_ylabel(), ax.get_zlabel()) == ("x", "y", "z")
    assert ax.get_title() == ""


def assert_saved_image_holds_every_axis_label(ax, path):
    # The tight box of 3D axes misses their axis labels: the saved image must reach them.
    fig = ax.figure
    renderer = fig.canvas.get_renderer()
    with Image.open(path) as im:
        width, height = im.size
    content = fig.get_tightbbox(renderer)  # inches
    for axis in (ax.xaxis, ax.yaxis, ax.zaxis):
        box = axis.label.get_window_extent(renderer)  # pixels at the figure's dpi
        need_w = max(content.x1 * fig.dpi, box.x1) - min(content.x0 * fig.dpi, box.x0)
        need_h = max(content.y1 * fig.dpi, box.y1) - min(content.y0 * fig.dpi, box.y0)
        assert need_w * 150 / fig.dpi <= width + 1 and need_h * 150 / fig.dpi <= height + 1


@pytest.mark.parametrize("size", [(4.0, 1.0, 1.0), (1.0, 1.0, 3.0), (1.0, 1.0, 1.0)])
def test_a_saved_3d_field_shows_every_label_clear_of_the_colour_bar(tmp_path, size):
    m = Mesh.cuboid(*size, 8, 2, 2)
    path = tmp_path / "f.png"
    ax = plot.field(m, 1e7 * m.nodes[:, 0], title="von Mises stress", label="von Mises stress (Pa)",
                    save=str(path))
    renderer = ax.figure.canvas.get_renderer()
    cbar = next(a for a in ax.figure.axes if a is not ax)
    assert not ax.zaxis.get_tightbbox(renderer).overlaps(cbar.get_tightbbox(renderer))
    assert_saved_image_holds_every_axis_label(ax, path)


@pytest.mark.parametrize("size", [(1.0, 1.0, 3.0), (4.0, 1.0, 1.0)])
def test_a_saved_3d_mesh_shows_every_axis_label(tmp_path, size):
    path = tmp_path / "m.png"
    ax = plot.mesh(Mesh.cuboid(*size, 2, 2, 6), save=str(path))
    assert_saved_image_holds_every_axis_label(ax, path)


def test_no_matplotlib():
    code = (
        "import builtins\n"
        "real = builtins.__import__\n"
        "def imp(name, *a, **k):\n"
        "    if name.split('.')[0] == 'matplotlib':\n"
        "        raise ImportError('No module named ' + repr(name))\n"
        "    return real(name, *a, **k)\n"
        "builtins.__import__ = imp\n"
        "from qorvane import plot\n"
        "print(plot.available())\n"
        "for f in (plot._plt, plot.show, lambda: plot.field(None, []),\n"
        "          lambda: plot.vectors([], []), lambda: plot.history([]),\n"
        "          lambda: plot.mesh(None)):\n"
        "    try:\n"
        "        f()\n"
        "    except ImportError as e:\n"
        "        print(e, type(e.__cause__).__name__)\n"
    )
    out = subprocess.run([sys.executable, "-c", code], cwd=ROOT, capture_output=True,
                         text=True, check=True).stdout.splitlines()
    assert out[0] == "False"
    assert out[1:] == ["plotting needs matplotlib: pip install matplotlib ImportError"] * 6


# --- field ---------------------------------------------------------------------------------

def test_field_nodal_quad4():
    m = Mesh.rectangle(2.0, 1.0, 2, 1)
    ax = plot.field(m, np.arange(6.0), title="t")
    art = ax.collections[0]
    assert type(art).__name__ == "TriMesh"          # gouraud tripcolor
    assert len(art.get_paths()) == 4                 # two triangles per cell
    assert art.norm.vmin == 0 and art.norm.vmax == 5 and art.get_cmap().name == "viridis"
    assert ax.get_title() == "t"
    cb = ax.figure.axes[-1]
    assert cb is not ax and cb.get_xlabel() == "t"   # 2 x 1 is wide: horizontal bar


@pytest.mark.parametrize("values, labels", [
    ([5e7, 1e8, 1.5e8, 2e8, 2.5e8, 3e8],
     ["5.0e+07", "1.0e+08", "1.5e+08", "2.0e+08", "2.5e+08", "3.0e+08"]),
    ([0.0, 1e8, 2e8, 3e8], ["0e+00", "1e+08", "2e+08", "3e+08"]),
    ([2e5, 2.5e5, 3e5], ["2.0e+05", "2.5e+05", "3.0e+05"]),
    ([-2e-5, 0.0, 2e-5], ["-2e-05", "0e+00", "2e-05"]),
    ([2010.0, 841608.0, 4.201e6], ["2.01e+03", "8.42e+05", "4.20e+06"]),
    ([1e6, 1.00002e6, 1.00004e6], ["1.00000e+06", "1.00002e+06", "1.00004e+06"]),
    ([0.0, 70.0, 140.0, 350.0], ["0", "70", "140", "350"]),
    ([-3e-4, 0.0, 1.2e-3], ["-0.0003", "0", "0.0012"]),
    ([20.1, 20.26, 20.9], ["20.1", "20.26", "20.9"]),
    ([293.15, 373.15], ["293.1", "373.1"]),
    ([5.0], ["5"]),
    ([0.0, 0.0], ["0", "0"]),
    # a narrow range: eight decimals read 0.001 on every tick
    ([1e-3, 1.0000005e-3, 1.000001e-3], ["1.0000000e-03", "1.0000005e-03", "1.0000010e-03"]),
])
def test_colour_bar_ticks_share_one_notation(values, labels):
    assert plot.tick_texts(values) == labels


def test_a_field_colour_bar_has_no_multiplier_above_it():
    # Matplotlib's own labels read 0.5 ... 3.0 under a "1e8" that the view's title covers
    m = Mesh.rectangle(1.0, 1.0, 2, 2)
    ax = plot.field(m, np.linspace(0.0, 3e8, 9))
    ax.figure.canvas.draw()
    cb = ax.figure.axes[-1]
    texts = [t.get_text() for t in cb.get_yticklabels()]
    assert texts[-1] == "3.0e+08" and all(t.endswith("e+08") or t.endswith("e+07")
                                           or t == "0.0e+00" for t in texts)
    assert cb.yaxis.get_offset_text().get_text() == ""


@pytest.mark.parametrize("element", ["quad9", "tri3"])
def test_nodal_contours_draw_as_tripcolor_does(element):
    import matplotlib.tri as mtri
    from matplotlib import colors

    m = Mesh.rectangle(1.0, 0.4, 6, 3, element)
    x = m.nodes
    v = np.sin(5 * x[:, 0]) + x[:, 1]
    tri = mtri.Triangulation(x[:, 0], x[:, 1], np.vstack(
        [conn[:, list(t)] for e, (conn, _) in m.cells_by_type().items() for t in plot._SUBTRI[e]]))
    pictures, limits = [], []
    for draw in (lambda ax, n: ax.tripcolor(tri, v, shading="gouraud", cmap="viridis", norm=n),
                 lambda ax, n: plot._gouraud(ax, tri, v, plt.get_cmap("viridis"), n)):
        fig, ax = plt.subplots(figsize=(3, 2), dpi=80)
        art = draw(ax, colors.Normalize(-1.0, 1.5))
        fig.colorbar(art, ax=ax)
        fig.tight_layout()
        fig.canvas.draw()
        pictures.append(np.asarray(fig.canvas.buffer_rgba()).copy())
        limits.append((ax.dataLim.bounds, tuple(ax.dataLim.minpos), ax.get_xlim(),
                       ax.get_ylim(), art.get_clim(), type(art).__name__,
                       art.get_datalim(ax.transData).bounds,
                       art.get_window_extent(fig.canvas.get_renderer()).bounds,
                       ax.get_position().bounds))
        plt.close(fig)
    assert limits[0] == limits[1]
    assert np.array_equal(pictures[0], pictures[1])


@pytest.mark.parametrize("element, cells, corners", [("quad9", 4, 4), ("tri6", 8, 3)])
def test_field_cell_values_polygons(element, cells, corners):
    m = Mesh.rectangle(2.0, 2.0, 2, 2, element)
    ax = plot.field(m, [-1.0, 1.0, 2.0, 3.0] * (cells // 4), colorbar=False)
    polys = [c for c in ax.collections if isinstance(c, PolyCollection)]
    assert len(polys) == 1 and len(polys[0].get_paths()) == cells
    # the outline goes round the corners only (and may close on the first)
    assert all(len(p.vertices) in (corners, corners + 1) for p in polys[0].get_paths())
    assert polys[0].norm.vmin == -3 and polys[0].get_cmap().name == "RdBu_r"
    assert len(ax.figure.axes) == 1


def test_field_cell_values_of_mixed_types_follow_the_cell_numbers():
    # a quad numbered between two triangles: each polygon gets its own cell's value
    m = StandInMesh([(0, 0), (1, 0), (2, 0), (0, 1), (1, 1), (2, 1), (3, 0)],
                    [("tri3", [[2, 6, 5], [1, 2, 4]], [0, 2]), ("quad4", [[0, 1, 4, 3]], [1])])
    ax = plot.field(m, [10.0, 20.0, 30.0], colorbar=False)
    coll = next(c for c in ax.collections if isinstance(c, PolyCollection))
    got = {tuple(np.round(p.vertices[:-1].mean(axis=0), 6)): v
           for p, v in zip(coll.get_paths(), coll.get_array())}
    assert got == {(2.333333, 0.333333): 10.0, (1.333333, 0.333333): 30.0, (0.5, 0.5): 20.0}
    ax = plot.mesh_edges(m)
    assert [len(p.vertices) for p in ax.collections[0].get_paths()] == [4, 4, 5]


def test_field_values_equal_to_both_counts_are_nodal():
    # 4 nodes, 4 cells
    m = StandInMesh([(0, 0), (1, 0), (0, 1), (1, 1)],
                    [("tri3", [[0, 1, 2], [1, 3, 2], [0, 1, 3], [0, 3, 2]])], dim=2)
    ax = plot.field(m, [0, 1, 2, 3], colorbar=False)
    assert [type(c).__name__ for c in ax.collections] == ["TriMesh"]


def test_field_wrong_length():
    m = Mesh.rectangle(2.0, 2.0, 2, 2)   # 9 nodes, 4 cells
    before = plt.get_fignums()
    with pytest.raises(ValueError) as e:
        plot.field(m, np.zeros(5))
    assert str(e.value) == "5 values: expected 9 (nodes) or 4 (cells)"
    assert plt.get_fignums() == before


@pytest.mark.parametrize("dim, rows, cols", [(2, "nodes", 3), (2, "cells", 2), (3, "nodes", 3),
                                            (3, "cells", 6)])
def test_field_refuses_several_values_per_row(dim, rows, cols):
    # a displacement or stress array would otherwise be drawn as one scalar
    m = Mesh.rectangle(2.0, 2.0, 2, 2) if dim == 2 else Mesh.cuboid(1.0, 1.0, 1.0, 1, 1, 1)
    n = m.n_nodes if rows == "nodes" else m.n_cells
    before = plt.get_fignums()
    with pytest.raises(ValueError) as e:
        plot.field(m, np.ones((n, cols)))
    assert str(e.value) == (f"values of shape ({n}, {cols}): expected one number per node "
                            f"({m.n_nodes}) or per cell ({m.n_cells}); plot one component "
                            f"or a magnitude")
    assert plt.get_fignums() == before


@pytest.mark.parametrize("kwargs, message", [
    ({"clim": (5.0, 1.0)}, "clim is the colour range (lower, upper): two finite numbers, the "
                           "lower first, not (5.0, 1.0)"),
    ({"clim": (math.nan, 1.0)}, "clim is the colour range (lower, upper): two finite numbers, "
                                "the lower first, not (nan, 1.0)"),
    ({"clim": (1.0,)}, "clim is the colour range (lower, upper): two finite numbers, the lower "
                       "first, not (1.0,)"),
    ({"displacement": np.ones((9, 2)), "scale": math.inf},
     "scale multiplies the displacement and must be a finite number, not inf"),
    ({"displacement": np.where(np.arange(18).reshape(9, 2) == 9, np.nan, 1.0)},
     "the displacement at node 4 is not a finite number (1.0, nan); plot the field undeformed "
     "(displacement=None) or give finite displacements"),
    ({"displacement": np.full((9, 2), 10.0), "scale": 1e308},
     "the displacement times the scale 1e+308 leaves the range of the numbers at node 0; give "
     "a smaller scale"),
    # every point in the range, the shape's size beyond it (Python's IndexError when drawn)
    ({"displacement": np.column_stack([np.linspace(-1.0, 1.0, 9), np.zeros(9)]), "scale": 1e308},
     "the displacement times the scale 1e+308 moves the nodes further apart than the range of "
     "the numbers; give a smaller scale"),
])
def test_field_refuses_a_colour_range_or_scale_it_cannot_draw(kwargs, message):
    # the picture was drawn all the same: a bar of other limits, or axes of no extent; a
    # deformed shape with a NaN point ended the process when the figure was saved as PNG
    m = Mesh.rectangle(2.0, 2.0, 2, 2)
    with pytest.raises(ValueError) as e:
        plot.field(m, np.arange(9.0), **kwargs)
    assert str(e.value) == message


@pytest.mark.parametrize("scale, message", [
    (True, "scale must be a number (the displacement magnification), not bool True"),
    (np.True_, "scale must be a number (the displacement magnification), not bool_ True"),
    ("2", "scale must be a number (the displacement magnification), not str '2'"),
])
def test_field_and_mode_plots_refuse_a_scale_that_is_no_number(scale, message):
    # True drew the shape at 1 (a mode shape at true scale, all but flat), and a text failed
    # in NumPy's words ("ufunc 'multiply' did not contain a loop")
    from qorvane.model import ModalResult
    m = Mesh.rectangle(2.0, 2.0, 2, 2)
    shape = np.ones((9, 2))
    modal = ModalResult(m, {"frequency_hz": [1.0], "omega": [6.3], "shapes": [shape],
                            "iterations": 1, "converged": True})
    before = plt.get_fignums()
    for draw in (lambda: plot.field(m, np.arange(9.0), displacement=shape, scale=scale),
                 lambda: modal.plot(1, scale=scale)):
        with pytest.raises(TypeError) as e:
            draw()
        assert str(e.value) == message
    assert plt.get_fignums() == before
    assert modal.plot(1, scale=np.float64(2.0)).dataLim.intervalx[1] == pytest.approx(4.0)


def test_a_mode_shape_with_a_node_without_a_number_is_named():
    # the automatic scale took the NaN row's peak: "scale ... must be a finite number, not
    # nan", a scale the user never gave
    from qorvane.model import ModalResult
    m = Mesh.rectangle(2.0, 2.0, 2, 2)
    shape = np.ones((9, 2))
    shape[4, 1] = np.nan
    modal = ModalResult(m, {"frequency_hz": [1.0], "omega": [6.3], "shapes": [shape],
                            "iterations": 1, "converged": True})
    with pytest.raises(ValueError) as e:
        modal.plot(1)
    assert str(e.value).startswith("the displacement at node 4 is not a finite number (1.0, nan)")


def test_field_single_column_values_are_drawn():
    m = Mesh.rectangle(2.0, 2.0, 2, 2)
    ax = plot.field(m, np.arange(9.0).reshape(9, 1), colorbar=False)
    assert [type(c).__name__ for c in ax.collections] == ["TriMesh"]


def test_field_deformed_and_edges():
    m = Mesh.rectangle(1.0, 1.0, 1, 1)
    d = np.array([[0, 0], [1, 0], [1, 0], [0, 0]], dtype=float)
    ax = plot.field(m, np.arange(4.0), displacement=d, edges=True, colorbar=False)
    (xlo, xhi) = ax.dataLim.intervalx
    assert xhi == pytest.approx(2.0)
    outlines = [c for c in ax.collections if isinstance(c, PolyCollection)
                and c.get_facecolor().size == 0]
    assert outlines and outlines[0].get_paths()[0].vertices[:, 0].max() == pytest.approx(2.0)
    ax0 = plot.field(m, np.arange(4.0), displacement=d, scale=0, colorbar=False)
    assert ax0.dataLim.intervalx[1] == pytest.approx(1.0)


@pytest.mark.parametrize("lx, ly, horizontal", [(3.0, 1.0, True), (1.6, 1.0, False),
                                                (1.0, 3.0, False)])
def test_field_colourbar_placement(lx, ly, horizontal):
    m = Mesh.rectangle(lx, ly, 2, 2)
    ax = plot.field(m, np.arange(9.0), label="L")
    cb = ax.figure.axes[-1]
    if horizontal:
        assert cb.get_xlabel() == "L"
    else:
        assert cb.get_ylabel() == "L"


def test_field_3d_surface(tmp_path):
    m = Mesh.cuboid(2.0, 1.0, 1.0, 2, 1, 1, "tet4")
    ax = plot.field(m, m.nodes[:, 0], edges=True)
    assert ax.name == "3d"
    assert ax.get_xlim() == pytest.approx((0, 2)) and ax.get_zlim() == pytest.approx((0, 1))
    coll = ax.collections[0]
    assert len(coll.get_facecolor()) == len(plot.boundary_faces(m))
    cells = plot.field(m, np.arange(m.n_cells, dtype=float), colorbar=False)
    assert cells.collections[0].get_edgecolor().size == 0 or \
        cells.collections[0].get_edgecolor()[:, 3].max() == 0


def test_field_into_given_axes_and_save(tmp_path):
    m = Mesh.rectangle(1.0, 1.0, 2, 2)
    fig, ax = plt.subplots()
    n = len(plt.get_fignums())
    path = tmp_path / "f.png"
    assert plot.field(m, np.arange(9.0), ax=ax, save=str(path)) is ax
    assert len(plt.get_fignums()) == n
    with Image.open(path) as im:
        assert im.format == "PNG" and im.info["dpi"] == pytest.approx((150, 150), abs=0.1)


# --- mesh and mesh_edges -------------------------------------------------------------------

def test_mesh_plot_2d_sets():
    m = Mesh.rectangle(4.0, 2.0, 4, 2)
    ax = plot.mesh(m)
    lines = [c for c in ax.collections if isinstance(c, LineCollection)]
    assert [c.get_label() for c in lines] == ["bottom", "left", "right", "top"]
    tab = matplotlib.colormaps["tab10"].colors
    for i, c in enumerate(lines):
        assert tuple(c.get_color()[0][:3]) == pytest.approx(tab[i])
    assert [t.get_text() for t in ax.get_legend().get_texts()] == ["bottom", "left", "right",
                                                                   "top"]
    assert ax.get_title() == "8 cells, 15 nodes"
    outlines = [c for c in ax.collections if isinstance(c, PolyCollection)
                and not isinstance(c, LineCollection)]
    assert len(outlines) == 1 and len(outlines[0].get_paths()) == 8


def test_mesh_plot_without_sets_and_titles():
    m = Mesh.from_arrays([(0, 0), (1, 0), (1, 1), (0, 1)], [[0, 1, 2, 3]], "quad4")
    ax = plot.mesh(m, title="")
    assert ax.get_legend() is None and ax.get_title() == "1 cells, 4 nodes"
    r = Mesh.rectangle(1, 1, 1, 1)
    ax = plot.mesh(r, sets=False, title="T")
    assert ax.get_legend() is None and ax.get_title() == "T"
    assert not [c for c in ax.collections if isinstance(c, LineCollection)]


def test_mesh_plot_eleven_sets_wrap_colours():
    names = {f"s{i:02d}": ("line2", [[0, 1]]) for i in range(11)}
    m = Mesh.from_arrays([(0, 0), (1, 0), (1, 1), (0, 1)], [[0, 1, 2, 3]], "quad4",
                         facet_sets=names)
    lines = [c for c in plot.mesh(m).collections if isinstance(c, LineCollection)]
    assert len(lines) == 11
    assert tuple(lines[10].get_color()[0]) == tuple(lines[0].get_color()[0])


def test_mesh_plot_quadratic_outlines_through_corners():
    m = Mesh.rectangle(1.0, 1.0, 1, 1, "quad9")
    ax = plot.mesh(m)
    outline = [c for c in ax.collections if isinstance(c, PolyCollection)][0]
    assert len(outline.get_paths()[0].vertices) in (4, 5)
    seg = [c for c in ax.collections if isinstance(c, LineCollection)][0].get_segments()
    assert all(len(s) == 2 for s in seg)


def test_mesh_plot_3d(tmp_path):
    m = Mesh.cuboid(2.0, 1.0, 1.0, 2, 1, 1, "tet4")
    path = tmp_path / "m.png"
    ax = plot.mesh(m, save=str(path))
    assert ax.name == "3d" and len(ax.collections) == 7
    assert [t.get_text() for t in ax.get_legend().get_texts()] == [
        "back", "bottom", "front", "left", "right", "top"]
    assert ax.get_xlim() == pytest.approx((0, 2)) and ax.get_ylim() == pytest.approx((0, 1))
    assert path.exists()


def test_mesh_plot_given_axes():
    m = Mesh.rectangle(1, 1, 1, 1)
    fig, ax = plt.subplots()
    n = len(plt.get_fignums())
    assert plot.mesh(m, ax=ax) is ax and len(plt.get_fignums()) == n


def test_mesh_edges():
    m = Mesh.rectangle(1.0, 1.0, 1, 1)
    ax = plot.mesh_edges(m, displacement=np.ones((4, 2)), scale=10)
    v = ax.collections[0].get_paths()[0].vertices
    assert v[:, 0].min() == pytest.approx(10)
    ax = plot.mesh_edges(m, displacement=np.ones((4, 2)), scale=0)
    assert ax.collections[0].get_paths()[0].vertices[:, 0].min() == pytest.approx(0)
    with pytest.raises(KeyError, match="tet4"):
        plot.mesh_edges(Mesh.cuboid(1, 1, 1, 1, 1, 1, "tet4"))


# --- vectors and history -------------------------------------------------------------------

@pytest.mark.parametrize("n, max_arrows, count", [
    (100, 1500, 100), (2999, 1500, 2999), (3000, 1500, 1500), (35, 10, 12)])
def test_vectors_stride(n, max_arrows, count):
    p = np.column_stack([np.arange(n), np.zeros(n)])
    ax = plot.vectors(p, np.ones((n, 2)), max_arrows=max_arrows)
    q = ax.collections[0]
    assert len(q.X) == count and q.X[1] == max(n // max_arrows, 1)
    assert ax.get_aspect() == 1.0
    if n == 100:
        assert tuple(ax.figure.get_size_inches()) == (7, 5)


def test_vectors_three_columns_and_given_axes(tmp_path):
    fig, ax = plt.subplots()
    p = np.random.default_rng(0).random((10, 3))
    v = np.random.default_rng(1).random((10, 3))
    path = tmp_path / "v.png"
    assert plot.vectors(p, v, ax=ax, save=str(path)) is ax
    q = ax.collections[0]
    assert np.array_equal(q.X, p[:, 0]) and np.array_equal(q.V, v[:, 1])
    assert path.exists()
    plot.vectors(p, v, save="")
    assert len(list(tmp_path.iterdir())) == 1
    with pytest.raises(ZeroDivisionError):
        plot.vectors(p, v, max_arrows=0)


class FakeFlow:
    def __init__(self, rows):
        self.history = np.array(rows, dtype=float).reshape(-1, 4)


def test_history_curves():
    ax = plot.history(FakeFlow([[1, 1.0, 0.5, 0.0], [2, 0.1, 0.05, 0.0]]))
    assert [l.get_label() for l in ax.get_lines()] == ["continuity", "momentum"]
    assert ax.get_yscale() == "log" and ax.get_xlabel() == "iteration"
    assert ax.get_ylabel() == "normalised residual"
    assert tuple(ax.figure.get_size_inches()) == (6.5, 4)
    ax = plot.history([[1, 1.0, 0.5, 0.2], [2, 0.1, 0.05, 0.0]])
    assert [l.get_label() for l in ax.get_lines()] == ["continuity", "momentum", "energy"]
    # with the turbulence model its residual, in the stopping test, is drawn too
    ax = plot.history(np.array([[1, 1.0, 0.5, 0.0, 0.3], [2, 0.1, 0.05, 0.0, 0.2]]))
    assert [l.get_label() for l in ax.get_lines()] == ["continuity", "momentum", "turbulence"]
    ax = plot.history(FakeFlow([]))
    assert len(ax.get_lines()) == 2 and len(ax.get_legend().get_texts()) == 2
    with pytest.raises(IndexError):
        plot.history([[1, 1.0, 0.5]])
