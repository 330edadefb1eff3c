"""The result display of the viewer: styles and their fall-backs, colour maps and
bars, the outline, sampling and nodal averaging, principal directions, dots and
arrows."""

import numpy as np
import pytest
from matplotlib.colors import to_hex
from matplotlib.quiver import Quiver
from PIL import Image

from qorvane.gui import _viewfield as F
from qorvane.gui import viewer as V
from qorvane.gui.viewer import (Viewer, even_sample, nodal_from_cells,
                                principal_directions, triangulation)
from qorvane.gui.widgets import PAL, make_palette, setup_style
from tests._mesh_stand_in import StandInMesh

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "close_figures")


@pytest.fixture
def viewer(root):
    PAL.clear()
    PAL.update(make_palette("light"))
    root.geometry("1000x700+0+0")
    setup_style(root)
    v = Viewer(root, view={"renderer": "matplotlib"})
    v.pack(fill="both", expand=True)
    root.update()
    yield v
    v.destroy()


class Mesh(StandInMesh):
    def cell_centres(self):
        out = np.zeros((self.n_cells, 3))
        for _t, (conn, ids) in self.cells_by_type().items():
            out[ids] = self.nodes[conn[:, :4]].mean(axis=1)
        return out


def grid(nx=4, ny=2, lx=4.0, ly=2.0):
    """A quad4 mesh of nx x ny cells on lx x ly."""
    xs, ys = np.linspace(0, lx, nx + 1), np.linspace(0, ly, ny + 1)
    nodes = [(x, y) for y in ys for x in xs]
    cells = [(j * (nx + 1) + i, j * (nx + 1) + i + 1, (j + 1) * (nx + 1) + i + 1,
              (j + 1) * (nx + 1) + i) for j in range(ny) for i in range(nx)]
    return Mesh(nodes, [("quad4", cells)], dim=2)


def hexes():
    """Two hex8 cells side by side."""
    nodes = [(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1, 2)]
    n = lambda x, y, z: z * 6 + y * 3 + x  # noqa: E731
    cells = [[n(i, 0, 0), n(i + 1, 0, 0), n(i + 1, 1, 0), n(i, 1, 0),
              n(i, 0, 1), n(i + 1, 0, 1), n(i + 1, 1, 1), n(i, 1, 1)] for i in (0, 1)]
    return Mesh(nodes, [("hex8", cells)], dim=3)


# ---- sampling, averaging, principal directions ----------------------------------

def test_even_sample_cases():
    pts = np.random.default_rng(1).random((50, 3))
    assert list(even_sample(pts, 50)) == list(range(50))
    assert list(even_sample(np.ones((10, 3)), 4)) == [0]
    line = np.column_stack([np.linspace(0, 1, 1001), np.zeros(1001), np.zeros(1001)])
    idx = even_sample(line, 10)
    assert len(idx) == 11 and np.all(np.diff(idx) > 0)
    flat = np.column_stack([np.random.default_rng(2).random((4000, 2)), np.zeros(4000)])
    assert len(even_sample(flat, 100)) <= 121


def test_nodal_from_cells_means_and_midside_nodes():
    # Node 0 is a corner of three triangles with values 1, 2, 6; node 4 of none.
    m = StandInMesh([(0, 0), (1, 0), (0, 1), (-1, 0), (5, 5)],
                    [("tri3", [(0, 1, 2), (0, 2, 3), (0, 3, 1)])], dim=2)
    out = nodal_from_cells(m, [1.0, 2.0, 6.0])
    assert out[0] == pytest.approx(3.0) and out[4] == 0.0
    vec = nodal_from_cells(m, [[1, 10], [2, 20], [6, 60]])
    assert vec.shape == (5, 2) and vec[0] == pytest.approx([3, 30])
    t6 = StandInMesh([(0, 0), (1, 0), (0, 1), (.5, 0), (.5, .5), (0, .5)],
                     [("tri6", [(0, 1, 2, 3, 4, 5)])], dim=2)
    assert list(nodal_from_cells(t6, [4.0])) == [4, 4, 4, 0, 0, 0]


def test_triangulation_order_and_3d_error():
    m = grid(2, 1)
    t = triangulation(m, m.nodes)
    assert t.triangles.tolist() == [[0, 1, 4], [1, 2, 5], [0, 4, 3], [1, 5, 4]]
    with pytest.raises(KeyError):
        triangulation(hexes(), hexes().nodes)


@pytest.mark.parametrize("dim", [2, 2.0])
def test_principal_pure_shear_2d(dim):
    s = np.zeros((1, 6))
    s[0, 5] = 50.0
    s[0, 2] = 7.0  # out of plane: ignored in 2D
    s1, d1, s3, d3 = principal_directions(s, dim)
    assert s1[0] == pytest.approx(50) and s3[0] == pytest.approx(-50)
    r = 1 / np.sqrt(2)
    assert abs(d1[0] @ [r, r]) == pytest.approx(1) and abs(d3[0] @ [r, -r]) == pytest.approx(1)


def test_principal_3d_uniaxial_and_pressure():
    s = np.array([[100, 0, 0, 0, 0, 0], [-5, -5, -5, 0, 0, 0]], dtype=float)
    s1, d1, s3, d3 = principal_directions(s, 3)
    assert s1[0] == pytest.approx(100) and s3[0] == pytest.approx(0)
    assert abs(d1[0] @ [1, 0, 0]) == pytest.approx(1)
    assert s1[1] == pytest.approx(-5) == s3[1]
    assert d1[1] @ d3[1] == pytest.approx(0, abs=1e-12)
    assert np.allclose(np.linalg.norm(d1, axis=1), 1)


# ---- colour maps and bars ----------------------------------------------------

@pytest.mark.parametrize("view, name, lo, hi", [
    ({}, "RdBu_r", -3, 3),
    ({"cmap": "plasma"}, "plasma", -1, 3),
    ({"cmap": "no such map\n$(rm -rf ~)"}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": 0, "vmax": 100}, "viridis", 0, 100),
    ({"range": "manual", "vmin": "", "vmax": 100}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": 0, "vmax": None}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": 5, "vmax": 5}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": "-inf", "vmax": "inf"}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": "0", "vmax": "1e400"}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": "-1e308", "vmax": "1e308"}, "RdBu_r", -3, 3),
    ({"range": "manual", "vmin": 0, "vmax": 10**400}, "RdBu_r", -3, 3),
])
def test_cmap_table(viewer, view, name, lo, hi):
    viewer.view.update(view)
    cm, a, b = viewer.colour_map(np.array([-1.0, 0.5, 3.0]))
    assert (cm.name, a, b) == (name, lo, hi)


def test_manual_range_beats_animation_limits(viewer):
    viewer.anim_clim = (-7, 7)
    assert viewer.colour_map(np.array([-1.0, 3.0]))[1:] == (-7, 7)
    viewer.view.update(range="manual", vmin=0, vmax=100)
    assert viewer.colour_map(np.array([-1.0, 3.0]))[1:] == (0, 100)


@pytest.mark.parametrize("bands, reverse, n", [(1, False, 256), (2, False, 2), (8, True, 8),
                                               (1e300, False, 256), (10**400, False, 256)])
def test_bands_and_reverse(viewer, bands, reverse, n):
    viewer.view.update(cmap="viridis", bands=bands, reverse=reverse)
    cm = viewer.colour_map(np.array([0.0, 1.0]))[0]
    assert cm.N == n
    assert np.allclose(cm(0.0)[:3], (0.993248, 0.906157, 0.143936), atol=1e-3) == reverse


def test_washed(viewer):
    import matplotlib

    cm = matplotlib.colormaps["viridis"]
    assert np.allclose(viewer._washed(cm, 0)(0.3), cm(0.3))
    w = viewer._washed(cm, 1)
    assert w.N == 256 and w.name == "viridis_washed"
    assert np.allclose(w(0.5)[:3], matplotlib.colors.to_rgb(viewer.background()))
    PAL.clear()
    PAL.update(make_palette("dark"))
    viewer.view["background"] = "mesh"
    assert np.allclose(viewer._washed(cm, 1)(0.2)[:3], 1.0)


@pytest.mark.parametrize("w, h, horizontal", [(10, 6, True), (9, 6, False), (5, 0, True)])
def test_colorbar_placement(viewer, w, h, horizontal):
    import matplotlib

    m = grid()
    viewer._axes(2)
    x = np.array([[0, 0, 0], [w, h, 0]], dtype=float)
    viewer._colorbar(m, x, matplotlib.colormaps["viridis"], 0, 1, "MPa")
    cax = bars(viewer)[0]
    box = cax.get_position()
    assert (box.width > box.height) == horizontal


# ---- the result display -------------------------------------------------------

def field(m):
    return m.nodes[:, 0] * (m.nodes[:, 1] - 1.0)


def vectors_of(m):
    return {"points": m.nodes, "kind": "vector", "label": "u",
            "vectors": np.column_stack([np.ones(m.n_nodes), np.zeros(m.n_nodes)])}


def bars(viewer):
    """The colour bar axes of the picture."""
    return [a for a in viewer.fig.axes if a.get_label() == "<colorbar>"]


def titles(viewer):
    return viewer.ax.get_title()


@pytest.mark.parametrize("style, vectors, note", [
    ("contours", None, ""),
    ("streamlines", None, "this result has no vectors; showing contours"),
    ("particles", "principal", "streamlines and particles need a 2D vector field; "
                               "showing arrows"),
    ("arrows", None, "this result has no vectors; showing contours"),
    ("dots", None, ""),
])
def test_result_fall_backs(viewer, style, vectors, note):
    m = grid()
    viewer.view["style"] = style
    vec = None
    if vectors == "principal":
        s = np.zeros((m.n_nodes, 6))
        s[:, 0] = field(m)
        vec = {"points": m.nodes, "kind": "principal", "principal": principal_directions(s, 2)}
    viewer.result(m, field(m), "Stress")
    if vec is not None:
        viewer.result(m, field(m), "Stress", vectors=vec)
    assert titles(viewer) == ("Stress\n(" + note + ")" if note else "Stress")
    if vec is not None:
        legend = viewer.ax.get_legend()
        assert [t.get_text() for t in legend.get_texts()] == ["tension", "compression"]
        assert [to_hex(h.get_color()) for h in legend.get_lines()] == ["#c0392b", "#2e6fbf"]
        # the extra colour bar of the true map
        assert len(bars(viewer)) == 1


@pytest.mark.parametrize("sign, drawn", [(1.0, {"#c0392b"}), (-1.0, {"#c0392b", "#2e6fbf"})])
def test_principal_arrows_are_red_where_the_stress_pulls_and_blue_where_it_pushes(
        viewer, sign, drawn):
    m = grid()
    s = np.zeros((m.n_nodes, 6))
    s[:, 0] = sign * (1.0 + np.abs(field(m)))     # the other principal stress is zero
    viewer.view["style"] = "arrows"
    viewer.result(m, field(m), "Stress", vectors={"points": m.nodes, "kind": "principal",
                                                  "principal": principal_directions(s, 2)})
    assert {to_hex(c) for q in viewer.ax.collections if isinstance(q, Quiver)
            for c in q.get_facecolors()} == drawn


def test_result_probe_and_label(viewer):
    m = grid()
    cells = np.arange(m.n_cells, dtype=float)
    viewer.result(m, cells, "Cells", label="")
    assert viewer.probe["label"] == "Cells"
    assert np.allclose(viewer.probe["points"], m.cell_centres()[:, :2])
    d = np.column_stack([np.ones(m.n_nodes), np.zeros(m.n_nodes)])
    viewer.result(m, field(m), "Nodes", displacement=d, scale=2.0, label="MPa")
    assert viewer.probe["label"] == "MPa"
    assert np.allclose(viewer.probe["points"][:, 0], m.nodes[:, 0] + 2.0)


def test_result_in_3d_has_no_probe_and_opengl_takes_contours(viewer, monkeypatch):
    m = hexes()
    viewer.result(m, m.nodes[:, 0], "Hex")
    assert viewer.probe is None and viewer.dim == 3
    calls = []
    monkeypatch.setattr(viewer.stage, "gl_wanted", lambda: True)
    monkeypatch.setattr(viewer.stage, "gl_field", lambda *a, **kw: calls.append((a, kw)) or True)
    axes = viewer.ax
    viewer.result(m, m.nodes[:, 0], "Hex", label=None)
    assert viewer.ax is axes and viewer.probe is None
    assert viewer.stage.gl_last[0] == "result" and viewer.stage.gl_overlay_args is None
    assert calls[0][1] == {"displacement": None, "scale": 0.0, "edges": False, "label": None}
    viewer.view["style"] = "dots"
    viewer.result(m, m.nodes[:, 0], "Hex")
    assert viewer.ax is not axes


def test_arrows_without_overlay_outline_and_long_model_title(viewer):
    m = grid(26, 1, lx=26.0, ly=1.0)
    viewer.view.update(style="arrows", overlay=False)
    viewer.result(m, field(m), "Long", vectors=vectors_of(m))
    # The outline is one collection, the arrows one quiver, one colour bar.
    assert titles(viewer) == "Long (axes not to scale)"
    assert viewer.ax.get_aspect() == "auto"
    assert len(bars(viewer)) == 1


def test_zero_vectors_draw_nothing(viewer):
    m = grid()
    vec = vectors_of(m)
    vec["vectors"] = np.zeros((m.n_nodes, 2))
    viewer.view.update(style="arrows", overlay=False)
    viewer.result(m, field(m), "Zero", vectors=vec)
    assert bars(viewer) == []


def test_arrow_lengths(viewer):
    from matplotlib.quiver import Quiver

    m = grid()
    vec = vectors_of(m)
    vec["vectors"][:, 0] = np.where(m.nodes[:, 0] > 2, 2.0, 1.0)
    viewer.view.update(style="arrows", overlay=False)
    viewer.result(m, field(m), "Len", vectors=vec)
    q = [c for c in viewer.ax.collections if isinstance(c, Quiver)][0]
    step = 0.8 * 4.0 / np.sqrt(m.n_nodes)
    assert sorted(set(np.round(q.U, 9))) == pytest.approx([step / 2, step])


@pytest.mark.parametrize("dim", [2, 3])
def test_dots_candidates(viewer, dim):
    m = grid() if dim == 2 else hexes()
    viewer.view["dot_size"] = 30
    viewer.view["style"] = "dots"
    viewer.result(m, m.nodes[:, 0], "Dots")
    sc = viewer.ax.collections[-1]
    assert len(sc.get_offsets()) == m.n_nodes and sc.get_sizes()[0] == 30


@pytest.mark.parametrize("dim", [2, 3])
def test_dots_of_a_cell_field_sit_on_the_deformed_shape(viewer, dim):
    # the dots of the cells stood at their undeformed centres, off the deformed part drawn
    # underneath them
    m = grid() if dim == 2 else hexes()
    d = np.zeros((m.n_nodes, dim))
    d[:, 0] = 1.0
    viewer.view["style"] = "dots"
    viewer.result(m, np.arange(m.n_cells, dtype=float), "Dots", displacement=d, scale=2.0)
    sc = viewer.ax.collections[-1]
    centres = np.asarray(m.cell_centres(), dtype=float)
    centres[:, 0] += 2.0
    if dim == 2:
        np.testing.assert_allclose(sc.get_offsets(), centres[:, :2])
    else:
        np.testing.assert_allclose(np.column_stack(sc._offsets3d), centres)


@pytest.mark.parametrize("at", ["node", "cell"])
def test_dots_of_a_large_mesh_stay_on_their_nodes_as_the_shape_moves(viewer, at):
    # beyond 6000 dots each picture sampled them on its own deformed shape: in an animation
    # the dots hopped from node to node and changed in number from frame to frame
    m = grid(100, 80, 1.0, 0.8)
    x = np.asarray(m.nodes, dtype=float)
    d = np.zeros((m.n_nodes, 2))
    d[:, 1] = -0.3 * x[:, 0] ** 2
    values = np.arange(m.n_nodes if at == "node" else m.n_cells, dtype=float)
    viewer.view["style"] = "dots"
    shown = []
    for f in (0.1, 0.6, 1.0):
        viewer.result(m, values * f, "Dots", displacement=d * f, scale=1.0)
        sc = viewer.ax.collections[-1]
        assert len(sc.get_offsets()) < 0.8 * len(values)  # about 6000 of them
        shown.append(np.round(np.asarray(sc.get_array()) / f).astype(int).tolist())
    assert shown[0] == shown[1] == shown[2]


def test_contour_png_pixel_has_the_map_colour(viewer, tmp_path):
    import matplotlib

    m = grid(8, 4)
    values = np.full(m.n_nodes, 2.0)
    values[0] = 0.0
    viewer.view["cmap"] = "viridis"
    viewer.result(m, values, "Flat")
    path = tmp_path / "f.png"
    viewer.fig.savefig(path, dpi=100)
    x, y = viewer.ax.transData.transform((3.0, 1.5))
    img = np.asarray(Image.open(path).convert("RGB"), dtype=float)
    px = img[int(round(img.shape[0] - y)), int(round(x))]
    want = np.array(matplotlib.colormaps["viridis"](1.0)[:3]) * 255
    assert np.abs(px - want).max() <= 3


# ---- the mesh view -------------------------------------------------------------

@pytest.fixture(scope="module")
def plate():
    from qorvane.model import Mesh as CoreMesh

    return CoreMesh.rectangle(4.0, 2.0, 8, 4)


@pytest.mark.parametrize("highlight, title, want", [
    (None, None, "32 cells, 45 nodes (quad4)"),
    ([], "", "32 cells, 45 nodes (quad4)"),
    (None, "Pick an edge", "Pick an edge"),
    ("left", "Pick an edge", "Boundary 'left' (orange)"),
    (["left", "top"], None, "2 selected: left, top (orange)"),
    (list("abcdef"), None, "6 selected: a, b, c, d, e, f (orange)"),
    (list("abcdefg"), None, "7 selected: a, b, c, d, e, f, ... (orange)"),
])
def test_mesh_titles(viewer, plate, highlight, title, want):
    viewer.mesh(plate, highlight=highlight, title=title)
    assert viewer.ax.get_title() == want
    assert (viewer.ax.get_legend() is not None) == (highlight is None)


def test_mesh_highlight_draws_orange_and_skips_unknown(viewer, plate):
    from matplotlib.collections import LineCollection
    from matplotlib.colors import to_hex

    viewer.mesh(plate, highlight=["left", "nope"])
    lines = [c for c in viewer.ax.collections if isinstance(c, LineCollection)
             and to_hex(c.get_colors()[0]) == "#ffa746"]
    assert len(lines) == 1 and len(lines[0].get_segments()) == 4


def test_mesh_skips_the_same_picture(viewer, plate, monkeypatch):
    from qorvane.model import Mesh as CoreMesh

    calls = []
    real = V.plot.mesh
    monkeypatch.setattr(V.plot, "mesh", lambda *a, **kw: calls.append(1) or real(*a, **kw))
    viewer.mesh(plate)
    viewer.mesh(plate)
    assert len(calls) == 1
    viewer.view["style"] = "dots"
    viewer.mesh(plate)
    assert len(calls) == 2
    viewer.mesh(CoreMesh.rectangle(4.0, 2.0, 8, 4))
    assert len(calls) == 3
    viewer.result(plate, np.zeros(plate.n_nodes), "x")
    viewer.mesh(plate)
    assert len(calls) == 4


def test_mesh_3d_goes_to_opengl(viewer, monkeypatch):
    from qorvane.model import Mesh as CoreMesh

    m = CoreMesh.cuboid(3, 1, 1, 3, 1, 1, element="tet4")
    got = []
    monkeypatch.setattr(viewer.stage, "gl_wanted", lambda: True)
    monkeypatch.setattr(viewer.stage, "gl_mesh", lambda mesh, **kw: got.append(kw))
    viewer.stage.gl_overlay_args = (("p",), {})
    viewer.mesh(m, highlight="left")
    assert viewer.stage.gl_last == ("mesh", (m,), {"highlight": "left", "title": None})
    assert viewer.stage.gl_overlay_args is None and got == [{"highlight": "left", "title": None}]


# ---- moving particles ------------------------------------------------------------

def start_particles(viewer, n=50):
    m = grid(8, 4)
    viewer.view.update(style="particles", particles=n)
    viewer.result(m, field(m), "Flow", vectors=vectors_of(m))
    return m


def pending_ticks(viewer):
    """Tk timers that will call the viewer's frame step."""
    root = viewer.winfo_toplevel()
    return [j for j in root.tk.splitlist(root.tk.call("after", "info"))
            if "_tick" in root.tk.call("after", "info", j)[0]]


def test_particles_start_alike_and_stop_leaves_no_timer(viewer):
    start_particles(viewer)
    first = viewer._particles["pts"].copy(), viewer._particles["age"].copy()
    assert first[0].shape == (50, 2) and viewer.particles_running()
    start_particles(viewer)
    rec = viewer._particles
    assert np.array_equal(rec["age"], first[1])
    viewer.stop_particles()
    viewer.stop_particles()
    assert viewer._particles is None and not viewer.particles_running()
    assert pending_ticks(viewer) == []


def test_particles_pause_and_quick_resume_keep_one_chain(viewer):
    start_particles(viewer)
    viewer.toggle_particles()
    assert not viewer.particles_running()
    viewer.toggle_particles()
    assert viewer.particles_running()
    assert len(pending_ticks(viewer)) == 1
    viewer.stop_particles()
    viewer.toggle_particles()  # no record: nothing happens
    assert viewer._particles is None


def test_particles_move_with_the_field_and_renew_outside(viewer):
    start_particles(viewer, n=20)
    rec = viewer._particles
    rec["running"] = True
    before = rec["pts"].copy()
    rec["pts"][0] = (100.0, 100.0)  # outside the mesh
    viewer._tick()
    after = rec["pts"]
    assert rec["age"][0] == 0 and np.all(np.isfinite(after[0]))
    moved = after[1:, 0] - before[1:, 0]
    assert np.allclose(moved[rec["age"][1:] > 0], rec["dt"])  # field (1, 0)
    viewer.stop_particles()


def test_particles_none_requested(viewer):
    start_particles(viewer, n=0)
    assert viewer._particles["pts"].shape == (0, 2)
    viewer.stop_particles()


# ---- frames, boxes and the shaded solid --------------------------------------------

def test_frame2d(viewer):
    ax = viewer._axes(2)
    V._frame2d(ax, (0, 0), (4, 1))
    assert ax.get_xlim() == pytest.approx((-0.32, 4.32))
    assert ax.get_ylim() == pytest.approx((-0.32, 1.32))
    assert ax.get_xlabel() == "x" and ax.get_aspect() == 1.0


@pytest.mark.parametrize("hi, aspect", [((10, 1, 0), (10, 2, 2)), ((3, 2, 1), (3, 2, 1)),
                                        ((0, 0, 0), (1, 1, 1))])
def test_equal3d(viewer, hi, aspect):
    ax = viewer._axes(3)
    V._equal3d(ax, (0, 0, 0), hi)
    box = ax.get_box_aspect()
    assert box / box[0] == pytest.approx(np.array(aspect) / aspect[0])
    if hi[0]:
        assert ax.get_xlim() == pytest.approx((0, hi[0]))
    assert ax.get_zlabel() == "z"


@pytest.mark.parametrize("style", ["-", "--"])
def test_box3d(viewer, style):
    ax = viewer._axes(3)
    V._box3d(ax, (0, 0, 0), (1, 2, 3), "#123456", style)
    lines = ax.get_lines()
    assert len(lines) == 12
    assert {ln.get_linestyle() for ln in lines} == {style}
    assert {ln.get_linewidth() for ln in lines} == {1.5}
    zs = [tuple(ln.get_data_3d()[2]) for ln in lines]
    assert zs[:4] == [(0, 0)] * 4 and zs[4:8] == [(3, 3)] * 4 and zs[8:] == [(0, 3)] * 4


def cube():
    """A unit cube as a display mesh: six faces of two triangles on shared nodes."""
    from qorvane.drawing import ModelMesh

    X = np.array([(x, y, z) for z in (0, 1) for y in (0, 1) for x in (0, 1)], dtype=float)
    quads = {1: (0, 2, 3, 1), 2: (4, 5, 7, 6), 3: (0, 1, 5, 4), 4: (2, 6, 7, 3),
             5: (0, 4, 6, 2), 6: (1, 3, 7, 5)}
    faces = {t: np.array([[a, b, c], [a, c, d]]) for t, (a, b, c, d) in quads.items()}
    faces[7] = np.zeros((0, 3), dtype=np.int64)
    return ModelMesh(X, {1: [np.array([0, 1])]}, faces)


def test_solid_normals_shade_and_edges(viewer):
    mm = cube()
    viewer.solid(mm, title="Cube", faces={2: "red"}, curves={1: "#00FF00"})
    s = viewer._solid
    assert len(s["tags"]) == 12 and 7 not in set(s["tags"])
    # node 0 is on faces 1, 3, 5: one normal per face
    at0 = {tuple(np.round(s["normals"][i, k], 9)) for i in range(12) for k in range(3)
           if mm.faces[s["tags"][i]][i % 2][k] == 0}
    assert at0 == {(0, 0, -1), (0, -1, 0), (-1, 0, 0)}
    assert viewer._title3d.get_text() == "Cube"
    edges = s["edges"]
    assert edges is not None and edges.get_visible()
    assert np.asarray(edges.get_linewidths())[-1] == 3.0
    viewer.set_edges(False)
    assert not s["edges"].get_visible()
    viewer.rotate(20, 10)
    assert not s["edges"].get_visible()
    viewer.set_edges(True)
    assert viewer._solid["edges"].get_visible()


def test_shade_of_a_face_square_to_the_eye(viewer):
    from qorvane.drawing import ModelMesh

    viewer.solid(cube())
    w = np.asarray(viewer.camera.w, dtype=float)
    up = np.asarray(viewer.camera.up, dtype=float)
    r = np.cross(up, w)
    X = np.array([[0, 0, 0], r, up], dtype=float)
    viewer.solid(ModelMesh(X, {}, {1: np.array([[0, 1, 2]])}))
    colour = viewer._solid["poly"].get_facecolor()[0][:3]
    assert colour == pytest.approx((0.720, 0.766, 0.822), abs=5e-4)
    # seen from behind it is lit the same
    viewer.solid(ModelMesh(X, {}, {1: np.array([[0, 2, 1]])}))
    assert viewer._solid["poly"].get_facecolor()[0][:3] == pytest.approx(colour)


def test_solid_without_triangles_and_design_title(viewer):
    from qorvane.drawing import ModelMesh

    viewer.solid(ModelMesh(np.zeros((0, 3)), {}, {1: np.zeros((0, 3), dtype=np.int64)}))
    assert viewer._solid is None and viewer.ax is None
    viewer.set_edges(True)
    said = []
    viewer.on_status = said.append
    viewer.design = True
    viewer.solid(cube(), title="Part")
    assert said == ["Part"] and viewer.ax.get_title() == ""
    pinned = getattr(viewer, "_title3d", None)
    assert pinned is None or pinned.figure is not viewer.fig


# ---- sections ---------------------------------------------------------------------

@pytest.fixture(scope="module")
def block():
    from qorvane.model import Mesh as CoreMesh

    return CoreMesh.cuboid(2.0, 1.0, 1.0, 4, 2, 2, element="hex8")


def test_section_of_nothing_says_so_in_display_units(viewer, block, monkeypatch):
    from qorvane import section

    said = []
    monkeypatch.setattr(viewer, "message", lambda title, text="": said.append((title, text)))
    monkeypatch.setattr(F, "units", lambda: MM())
    cut = section.cut(block, "x", 0.25)
    cut = type("Empty", (), {"point": cut.point, "normal": cut.normal, "empty": True})()
    viewer.section(block, block.nodes[:, 0], "T", cut)
    assert said[0][0] == "Section"
    assert said == [("Section", "The plane x = 250 mm does not cut the model.")]


class MM:
    """Display units with lengths in millimetres."""

    def fmt(self, v, kind):
        assert kind == "length"
        return f"{v * 1000:.4g} mm "


def test_len_text_in_millimetres(monkeypatch):
    from qorvane.gui import widgets

    monkeypatch.setattr(F, "units", lambda: MM())
    assert V._len_text(1 / 3) == "333.3 mm" and V._len_text(0.25) == "250 mm"
    assert widgets.units() is not None


@pytest.mark.parametrize("flat", [True, False])
def test_section_forms(viewer, block, flat):
    from qorvane import section

    cut = section.cut(block, "x", 1.1)
    vec = np.column_stack([np.ones(block.n_nodes), block.nodes[:, 2], -block.nodes[:, 1]])
    viewer.section(block, block.nodes[:, 2], "Stress", cut, axis="x", flat=flat,
                   vectors=vec, label="")
    title = viewer.ax.get_title() or viewer._title3d.get_text()
    assert title == "Stress on the section x = 1.1 m"
    assert len(bars(viewer)) == 1
    if flat:
        assert (viewer.ax.get_xlabel(), viewer.ax.get_ylabel()) == ("y", "z")
        assert viewer.probe["label"] == "Stress"
        assert viewer.ax.get_xlim() == pytest.approx((-0.04, 1.04))
    else:
        assert viewer.probe is None
        # framed on the cut, not on the whole model
        limits = [viewer.ax.get_xlim(), viewer.ax.get_ylim(), viewer.ax.get_zlim()]
        assert limits[0][0] < 1.1 < limits[0][1]
        assert all(lo <= 0.0 and 1.0 <= hi < 1.3 for lo, hi in limits[1:])


@pytest.mark.parametrize("axis, names", [("x", "yz"), ("y", "xz"), ("z", "xy")])
def test_the_pointer_over_a_flat_section_names_the_model_axes_it_reads(viewer, block, axis,
                                                                       names):
    # the status line named the two plane axes "x" and "y" whatever the cut: over the
    # plane x = 1.1 it read "x = 0.75, y = 0.5", the model's y and z
    from types import SimpleNamespace

    from qorvane import section
    from qorvane.gui import widgets
    from qorvane.units import UnitSystem

    old = widgets.units()
    widgets.set_units(UnitSystem.preset("mm"))
    try:
        said = []
        viewer.on_status = said.append
        a, b = ("xyz".index(c) for c in names)
        viewer.section(block, block.nodes[:, b], "Height", section.cut(block, axis, 0.55),
                       axis=axis, flat=True, label="Height")
        viewer._on_motion(SimpleNamespace(x=None, y=None, inaxes=viewer.ax, xdata=0.75,
                                          ydata=0.5))
    finally:
        widgets.set_units(old)
    # the field is the vertical coordinate: the value read is the point's own
    assert said == ["%s = 750, %s = 500 mm    Height = 0.5" % tuple(names)]


def test_a_flat_section_is_written_to_svg_in_one_pass(viewer, block, monkeypatch):
    # the contours' artist is plot's (the same text as Matplotlib's tripcolor,
    # see tests/test_plot_2d.py): one triangle through the renderer's loop
    import io

    from matplotlib.backends.backend_svg import RendererSVG

    from qorvane import section

    calls = []
    draw = RendererSVG.draw_gouraud_triangle
    monkeypatch.setattr(RendererSVG, "draw_gouraud_triangle",
                        lambda self, *a, **k: (calls.append(1), draw(self, *a, **k))[1])
    cut = section.cut(block, "x", 1.1)
    viewer.section(block, block.nodes[:, 2], "Stress", cut, axis="x", flat=True, label="")
    out = io.BytesIO()
    viewer.fig.savefig(out, format="svg")
    assert len(calls) == 1
    assert out.getvalue().count(b"<linearGradient") > 3 * 8


@pytest.mark.parametrize("axis, at", [("x", 1.1), ("y", 0.5), ("z", 0.5)])
def test_a_section_in_place_faces_the_viewer_and_fills_the_view(viewer, block, axis, at):
    from mpl_toolkits.mplot3d import proj3d

    from qorvane import section
    cut = section.cut(block, axis, at)
    viewer.section(block, block.nodes[:, 2], "Stress", cut, axis=axis)
    viewer.canvas.draw()
    n = np.asarray(cut.normal, dtype=float)
    assert float(np.dot(viewer.camera.w, n)) > 0.6        # onto the face, from its open side
    ax = viewer.ax
    P = np.asarray(cut.points, dtype=float)
    x, y, _z = proj3d.proj_transform(P[:, 0], P[:, 1], P[:, 2], ax.get_proj())
    px = ax.transData.transform(np.column_stack([x, y]))
    box = ax.get_window_extent()
    w, h = np.ptp(px[:, 0]) / box.width, np.ptp(px[:, 1]) / box.height
    assert max(w, h) > 0.45 and min(w, h) > 0.2
    # turned by the user, the view stays turned when the plane moves along its axis
    viewer.camera.w = np.array([0.0, -1.0, 0.0]) if axis != "y" else np.array([1.0, 0.0, 0.0])
    turned = np.array(viewer.camera.w)
    viewer.section(block, block.nodes[:, 2], "Stress", section.cut(block, axis, at * 0.9),
                   axis=axis)
    assert np.allclose(viewer.camera.w, turned)


@pytest.mark.parametrize("values, pentagon", [("point", False), ("cell", False),
                                              ("point", True)])
def test_a_section_in_place_is_the_picture_of_matplotlibs_own_polygons(viewer, values,
                                                                       pentagon):
    # the cut's triangles and quadrilaterals, mixed, against Poly3DCollection of the
    # same polygons and colours in their order; a polygon of more corners among them
    # is drawn too
    from mpl_toolkits.mplot3d.art3d import Poly3DCollection

    from qorvane import Mesh as CoreMesh
    from qorvane import section

    m = CoreMesh.cuboid(2.0, 1.0, 1.0, 6, 3, 3, element="hex8")
    cut = section.cut(m, point=(0.9, 0.4, 0.3), normal=(1.0, 0.4, 0.7))
    assert {len(p) for p in cut.polygons} == {3, 4}
    if pentagon:
        cut.polygons.append(np.array([0, 1, 2, 3, 4]))
    field = m.nodes[:, 2] if values == "point" else m.cell_centres()[:, 1]
    viewer.section(m, field, "Stress", cut)
    viewer.canvas.draw()
    fast = np.array(viewer.canvas.buffer_rgba())
    faces = [c for c in viewer.ax.collections if len(c.get_facecolor()) == len(cut.polygons)]
    assert len(faces) == 1
    ours = faces[0]
    P = np.asarray(cut.points, dtype=float)
    ours.remove()
    viewer.ax.add_collection3d(Poly3DCollection([P[list(p)] for p in cut.polygons],
                                                facecolors=ours._facecolor3d,
                                                edgecolors="none"))
    viewer.canvas.draw()
    assert np.array_equal(np.array(viewer.canvas.buffer_rgba()), fast)


def test_section_arrows_drop_normal_and_scalar_fields(viewer, block):
    from matplotlib.quiver import Quiver

    from qorvane import section

    cut = section.cut(block, "x", 1.1)
    viewer._axes(2)
    viewer._section_arrows(cut, np.column_stack([np.ones(block.n_nodes),
                                                 np.zeros((block.n_nodes, 2))]), "x", True)
    viewer._section_arrows(cut, np.ones(block.n_nodes), "x", True)
    assert not [c for c in viewer.ax.collections if isinstance(c, Quiver)]
    viewer._section_arrows(cut, np.column_stack([np.zeros(block.n_nodes),
                                                 np.ones(block.n_nodes)]), "x", True)
    q = [c for c in viewer.ax.collections if isinstance(c, Quiver)][0]
    k = len(q.U)
    assert np.hypot(q.U, q.V).max() == pytest.approx(0.6 * 1.0 / max(np.sqrt(k), 1))


@pytest.mark.parametrize("element", ["hex8", "tet4"])
def test_section_means_and_outer_centres_are_those_of_each_polygon_and_cell(element):
    from qorvane import Mesh, plot, section

    m = Mesh.cuboid(1.0, 0.5, 0.5, 6, 3, 3, element)
    # an oblique plane: triangles and quadrilaterals mixed in the cut's order
    cut = section.cut(m, point=(0.4, 0.2, 0.1), normal=(1.0, 2.0, 3.0))
    assert {len(p) for p in cut.polygons} == {3, 4}
    rng = np.random.default_rng(3)
    for values in (rng.normal(size=len(cut.points)), rng.normal(size=(len(cut.points), 3))):
        want = np.array([values[list(p)].mean(axis=0) for p in cut.polygons])
        assert np.array_equal(F._polygon_means(cut.polygons, values), want)
    _faces, owners = plot.boundary_face_arrays(m)
    assert np.array_equal(F._centres_of(m, owners), m.cell_centres()[owners])


# ---- the geometry sketch -------------------------------------------------------------

RECT = {"name": "Plate", "kind": "rectangle",
        "params": {"x": 0, "y": 0, "width": 0.4, "height": 0.1}}


def project(features, dim=2, **extra):
    g = {"source": "build", "features": features}
    g.update(extra)
    return {"dim": dim, "analysis": "solid", "geometry": g}


def test_sketch_simple_shape_names_and_skip(viewer, monkeypatch):
    p = {"dim": 2, "analysis": "solid", "geometry": {"source": "simple",
                                                     "simple": {"lx": 0, "ly": 2}}}
    viewer.sketch(p)
    texts = sorted(t.get_text() for t in viewer.ax.texts)
    assert texts == [" bottom ", " left ", " right ", " top "]
    assert viewer.ax.get_xlim() == pytest.approx((-0.16, 1.16))
    drawn = []
    monkeypatch.setattr(viewer, "draw", lambda: drawn.append(1))
    viewer.sketch(p)
    assert drawn == []
    viewer.view["style"] = "dots"
    viewer.sketch(p)
    assert drawn == [1]


@pytest.mark.parametrize("geometry, title", [
    ({"source": "file"}, "Mesh from a file"),
    ({"source": "build", "features": []}, "No shapes yet"),
    ({"source": "build", "features": [{"name": "F", "kind": "fillet", "params": {}}]},
     "Geometry"),
    ({"source": "build", "features": [{"name": "R", "kind": "rectangle", "params": {}}]},
     "Geometry"),
])
def test_sketch_messages(viewer, monkeypatch, geometry, title):
    said = []
    monkeypatch.setattr(viewer, "message", lambda t, text="": said.append(t))
    viewer.sketch({"dim": 2, "analysis": "solid", "geometry": geometry})
    assert said == [title]


@pytest.mark.parametrize("error", [KeyError, ValueError, TypeError, IndexError,
                                   RuntimeError, OSError])
def test_one_bad_feature_leaves_the_others(viewer, monkeypatch, error):
    def boom(*_a, **_kw):
        raise error("bad")

    sk = {"name": "S", "kind": "sketch", "params": {"sketch": {}}}
    box = {"name": "B", "kind": "rectangle", "params": {"x": 1, "y": 1, "width": 1,
                                                         "height": 1}}
    monkeypatch.setattr(V, "_feature_wires", boom)
    real = V._feature_bbox
    monkeypatch.setattr(V, "_feature_bbox",
                        lambda f, d: boom() if f["name"] == "B" else real(f, d))
    viewer.sketch(project([sk, box, RECT]))
    assert viewer.ax.get_title() == "Geometry sketch (filled: added; hatched: cut away)"
    assert [t.get_text() for t in viewer.ax.texts] == ["Plate"]


def test_sketch_extruded_profile_with_tunnel(viewer):
    p = project([RECT], dim=3, extrude={"on": True, "depth": 0.05}, didari={"on": True})
    p["analysis"] = "cfd"
    viewer.sketch(p)
    assert viewer._title3d.get_text() == (
        "Profile extruded by 0.05 m (solid: added; dashed: cut away)")
    assert {"inlet", "outlet"} <= {t.get_text() for t in viewer.ax.texts}
    assert viewer.ax.get_zlim()[1] >= 0.05


def _tunnel_outline(viewer):
    """The corners of the dashed tunnel outline on show."""
    pts = [np.column_stack(line.get_data_3d() if hasattr(line, "get_data_3d")
                           else line.get_data())
           for line in viewer.ax.get_lines() if line.get_linestyle() == "--"]
    assert pts, "no tunnel outline"
    pts = np.vstack(pts)
    return pts.min(axis=0), pts.max(axis=0)


@pytest.mark.parametrize("dim, body, far", [
    (2, {"name": "Disk", "kind": "disk", "params": {"xc": 0, "yc": 0, "r": 0.2}},
     {"name": "Plate", "kind": "rectangle",
      "params": {"x": 3, "y": 0, "width": 2, "height": 0.1}}),
    (3, {"name": "Ball", "kind": "sphere", "params": {"xc": 0, "yc": 0, "zc": 0, "r": 0.2}},
     {"name": "Slab", "kind": "box",
      "params": {"x": 3, "y": 0, "z": 0, "dx": 2, "dy": 0.1, "dz": 0.1}}),
])
@pytest.mark.parametrize("left_out", [{"suppressed": True}, {"suppressed": 1}, {"rollback": 1}])
def test_a_shape_the_build_leaves_out_leaves_the_tunnel_outline_as_without_it(
        viewer, dim, body, far, left_out):
    """The dashed tunnel is the one the mesh makes: round the features the build takes.
    A suppressed shape, or one past the rollback bar, is still sketched but sizes no
    tunnel (it made the outline 13 times the mesh's)."""
    def shown(features, **extra):
        p = project(features, dim=dim, didari={"on": True}, **extra)
        p["analysis"] = "cfd"
        viewer.sketch(p)
        return _tunnel_outline(viewer)

    f = dict(far, suppressed=left_out["suppressed"]) if "suppressed" in left_out else far
    extra = {k: v for k, v in left_out.items() if k == "rollback"}
    lo, hi = shown([body, f], **extra)
    assert viewer.ax.get_xlim()[1] >= 5  # the shape left out is still sketched
    want_lo, want_hi = shown([body])
    assert np.array_equal(lo, want_lo) and np.array_equal(hi, want_hi)
    # 3 body lengths upstream and 8 downstream of the 0.4 m body
    assert (lo[0], hi[0]) == pytest.approx((-1.4, 3.4))


@pytest.mark.parametrize("distance", [None, "abc", 0, -1])
def test_tunnel_distances_the_mesh_refuses_leave_the_tunnel_out_of_the_sketch(
        viewer, distance):
    """A file's tunnel distance of no value gave a traceback in place of the Geometry step's
    sketch; the shapes are drawn and the tunnel is left out, as for one not above zero."""
    p = project([RECT], didari={"on": True, "upstream": distance})
    p["analysis"] = "cfd"
    viewer.sketch(p)
    assert [t.get_text() for t in viewer.ax.texts] == ["Plate"]
    assert not [line for line in viewer.ax.get_lines() if line.get_linestyle() == "--"]


def test_sketch_feature_wires_and_label(viewer):
    from qorvane import sketch as SK

    sk = SK.new("XY")
    SK.rectangle(sk, 0, 0, 4, 1)
    f = {"name": "Prof", "kind": "sketch", "params": {"sketch": sk}}
    wires = V._feature_wires([f], 0, 3, 0.01)
    assert len(wires) == 7 and all(op == "add" for _P, op in wires)
    assert V._feature_wires([f], 0, 2, None)[0][0].shape == (5, 3)
    viewer.sketch(project([f]))
    assert [t.get_text() for t in viewer.ax.texts] == [" Prof"]
    assert viewer.ax.get_xlim() == pytest.approx((-0.32, 4.32))


def test_stl_shown_as_faces_up_to_20000(viewer, tmp_path, monkeypatch):
    def stl(n):
        path = tmp_path / f"p{n}.stl"
        head = b"binary".ljust(80, b" ") + n.to_bytes(4, "little")
        tri = np.zeros(12, dtype="<f4").tobytes() + b"\0\0"
        path.write_bytes(head + tri * n)
        return str(path)

    read = []
    from qorvane import stl as STL

    real = STL.read_stl
    monkeypatch.setattr(STL, "read_stl", lambda p, *a: read.append(p) or real(p, *a))
    for n, faces in ((20000, True), (20001, False)):
        ax = viewer._axes(3)
        f = {"name": "P", "kind": "stl", "params": {"file": stl(n)}}
        V._draw_import(ax, f, 3, (0, 0, 0), (1, 1, 1))
        assert bool(ax.collections) == faces
        assert (len(ax.get_lines()) == 12) == (not faces)
    assert len(read) == 1  # the big file was not read: its header said enough


def test_a_text_stl_is_read_once_per_version(viewer, tmp_path, monkeypatch):
    """A text STL has no count in a header: each version of the file is read once, not
    at every redraw of the geometry (a scanner's 1M-triangle file took seconds a redraw
    just to find it too big to draw), and a damaged one is drawn as its box."""
    import os

    def text_stl(path, n, tail=""):
        tri = "facet normal 0 0 1\nouter loop\n" + "vertex 0 0 0\nvertex 1 0 0\nvertex 0 1 0\n" \
            + "endloop\nendfacet\n"
        path.write_text("solid t\n" + tri * n + tail + "endsolid t\n")
        return str(path)

    read = []
    from qorvane import stl as STL

    real = STL.read_stl
    monkeypatch.setattr(STL, "read_stl", lambda p, *a: read.append(p) or real(p, *a))
    monkeypatch.setattr(V, "STL_FACES_MAX", 5)
    big = text_stl(tmp_path / "scan.stl", 6)
    small = text_stl(tmp_path / "small.stl", 2)
    bad = text_stl(tmp_path / "bad.stl", 2, "vertex 1 2\n")

    def draw(path):
        ax = viewer._axes(3)
        V._draw_import(ax, {"name": "P", "kind": "stl", "params": {"file": path}}, 3,
                       (0, 0, 0), (1, 1, 1))
        return bool(ax.collections)

    for _ in range(3):
        assert [draw(big), draw(small), draw(bad)] == [False, True, False]
    assert read == [big, small, bad]
    text_stl(tmp_path / "scan.stl", 3)  # the part is saved again, smaller
    os.utime(big, ns=(1, 1))
    assert draw(big) and read[-1] == big and len(read) == 4


@pytest.mark.parametrize("text", [False, True], ids=["binary", "text"])
@pytest.mark.parametrize("where, faces", [("beside", True), ("link out", False)])
def test_an_stl_part_is_drawn_only_from_a_file_its_project_may_read(viewer, tmp_path,
                                                                     monkeypatch, where, faces,
                                                                     text):
    """The part's file swapped for a link to a file elsewhere since its project was opened:
    the build refuses it, and the view drew that file's triangles."""
    from qorvane import geostore

    monkeypatch.setattr(geostore, "_CHOSEN", set())
    (tmp_path / "project").mkdir()
    (tmp_path / "elsewhere").mkdir()
    tri = np.array([[[0, 0, 0], [1, 0, 0], [0, 1, 0]]], dtype=float)
    target = tmp_path / ("project" if where == "beside" else "elsewhere") / "secret.stl"
    if text:
        target.write_text("solid s\nfacet normal 0 0 1\nouter loop\nvertex 0 0 0\n"
                          "vertex 1 0 0\nvertex 0 1 0\nendloop\nendfacet\nendsolid s\n")
    else:
        target.write_bytes(b" " * 80 + (1).to_bytes(4, "little")
                           + np.zeros(3, "<f4").tobytes() + tri.astype("<f4").tobytes()
                           + b"\0\0")
    part = tmp_path / "project" / "part.stl"
    part.symlink_to(target)
    ax = viewer._axes(3)
    V._draw_import(ax, {"name": "P", "kind": "stl", "params": {"file": str(part)}}, 3,
                   (0, 0, 0), (1, 1, 1))
    assert bool(ax.collections) == faces
    assert (len(ax.get_lines()) == 12) == (not faces)


@pytest.mark.parametrize("dim, info, label", [
    (3, "1 solid, 6 faces, 12 edges", "Teil\n1 Körper, 6 Flächen, 12 Kanten"),
    (2, "written by hand", "Teil\nwritten by hand"),
])
def test_an_imported_part_is_labelled_in_the_windows_language(viewer, dim, info, label):
    from qorvane.gui import i18n

    f = {"name": "Teil", "kind": "cad", "params": {"file": "/nowhere/teil.step", "info": info}}
    i18n.set_language("de")
    try:
        ax = viewer._axes(dim)
        V._draw_import(ax, f, dim, (0, 0, 0), (1, 1, 0 if dim == 2 else 1))
    finally:
        i18n.set_language("en")
    assert [t.get_text() for t in ax.texts] == [label]


# ---- empty 3D scene and overlays --------------------------------------------------------

SQUARE = [(0, 0, 0.5), (1, 0, 0.5), (1, 1, 0.5), (0, 1, 0.5)]


def test_scene3d_and_overlay(viewer):
    from matplotlib.colors import to_rgba

    said = []
    viewer.on_status = said.append
    viewer.scene3d((0, 0, 0), (10, 1, 0), title="Design")
    assert said == [] and viewer._solid is None and viewer.dim == 3
    lines = [([[(0, 0, 0), (1, 1, 1)], [(5, 5, 5)]], "#FF0000", 2.0),
             ([[(0, 0, 0), (0, 1, 0)]], "#00FF00", 1.0, False),
             ([[(3, 3, 3)]], "#0000FF", 1.0)]
    viewer.overlay([("XY", "XY plane", SQUARE, "#3366CC"), ("P", "", SQUARE, "#3366CC")],
                   lines)
    kinds = [type(a).__name__ for a in viewer._overlay_artists]
    assert kinds == ["Poly3DCollection", "Text3D", "Poly3DCollection", "Line3DCollection",
                     "Line3DCollection"]
    plane = viewer._overlay_artists[0]
    assert tuple(plane.get_facecolor()[0]) == pytest.approx(to_rgba("#3366CC", 0.1))
    assert viewer._overlay_artists[1].get_text() == " XY plane"
    optional, fixed = viewer._overlay_artists[3:]
    assert not optional.get_visible() and fixed.get_visible()
    viewer.set_sketches_shown(True)
    assert optional.get_visible() and viewer.view["sketches"] is True
    assert set(viewer._overlay) == {"XY", "P"}
    viewer.overlay([], [])
    assert viewer._overlay_artists == [] and plane.axes is None
    viewer.design = True
    viewer.scene3d((0, 0, 0), (1, 1, 1), title="Design")
    assert said == ["Design"]


def test_overlay_needs_3d_axes_and_goes_to_opengl(viewer, monkeypatch):
    viewer._axes(2)
    viewer.overlay([("XY", "", SQUARE, "red")])
    assert viewer._overlay_artists == []
    got = []
    monkeypatch.setattr(viewer.stage, "gl_active", True)
    monkeypatch.setattr(viewer.stage, "gl_overlay",
                        lambda p, l, alpha: got.append((p, l, alpha)) or {})
    viewer.overlay(["p"], ["l"])
    assert viewer.stage.gl_overlay_args == ((["p"], ["l"]), {})
    assert got == [(["p"], ["l"], 0.1)]


def test_cylinder_side_lines_and_bad_primitives(viewer):
    ax = viewer._axes(3)
    f = {"name": "C", "kind": "cylinder",
         "params": {"x": 0, "y": 0, "z": 0, "ax": 0, "ay": 0, "az": 2, "r": 1}}
    V._draw_feature3d(ax, f)
    lines = ax.get_lines()
    assert len(lines) == 6
    starts = [np.round(np.array(ln.get_data_3d())[:, 0], 9).tolist() for ln in lines[2:]]
    assert starts == [[0, 1, 0], [-1, 0, 0], [0, -1, 0], [1, 0, 0]]
    assert [t.get_text() for t in ax.texts] == ["C"]
    V._draw_feature3d(ax, {"name": "Bad", "kind": "sphere", "params": {"xc": "x"}})
    assert len(ax.get_lines()) == 6 and len(ax.texts) == 1


@pytest.mark.parametrize("op, face, style", [("add", "accent_soft", "solid"),
                                              ("cut", "panel", "--"),
                                              ("other", None, ":")])
def test_rect_patch_styles(op, face, style):
    from matplotlib.colors import to_rgba

    p = V._rect_patch(1, 2, 3, 4, op)
    assert (p.get_x(), p.get_y(), p.get_width(), p.get_height()) == (1, 2, 3, 4)
    assert p.get_linestyle() == style
    if face:
        assert p.get_facecolor() == pytest.approx(to_rgba(PAL[face]))
    else:
        assert p.get_facecolor()[3] == 0
    assert (p.get_hatch() == "///") == (op == "cut")


def test_streamlines_stay_in_the_mesh_and_cell_fields_average(viewer):
    m = grid(8, 4)
    vec = vectors_of(m)
    viewer.view.update(style="streamlines")
    viewer.result(m, field(m), "Flow", vectors=vec)
    assert titles(viewer) == "Flow" and len(bars(viewer)) == 1
    cells = dict(vec, vectors=np.ones((m.n_cells, 2)))
    tri, iu, iv = viewer._interpolators(m, cells)
    assert float(iu(1.0, 1.0)) == pytest.approx(1.0)
    assert np.ma.is_masked(iu(-1.0, 1.0))
    assert len(tri.triangles) == 2 * m.n_cells


@pytest.mark.parametrize("most", [False, True])
def test_colours_for_most_of_the_field_name_the_peak(viewer, block, most):
    v = block.nodes[:, 0].copy()
    peak = int(np.argmax(block.nodes[:, 0] + block.nodes[:, 1] + block.nodes[:, 2]))
    v[peak] = 1000.0
    viewer.view["range_most"] = most
    _cm, lo, hi = viewer.colour_map(v)
    viewer.result(block, v, "Stress (MPa)")
    title = viewer.ax.get_title() or viewer._title3d.get_text()
    if most:
        assert hi < 2.5 and lo >= 0.0
        x, y, z = block.nodes[peak]
        assert title == ("Stress (MPa)\nColours for most of the field; peak 1000 at "
                         "(%g, %g, %g) m" % (x, y, z))
    else:
        assert (lo, hi) == (0.0, 1000.0) and title == "Stress (MPa)"


@pytest.mark.parametrize("preset, labels, tick", [
    ("si", ("x", "y"), None),
    ("mm", ("x (mm)", "y (mm)"), "2000"),
    ("us", ("x (in)", "y (in)"), "78.7402"),
])
@pytest.mark.parametrize("scene", ["geometry", "mesh"])
def test_2d_coordinates_in_the_display_length_unit(viewer, plate, monkeypatch, preset, labels,
                                                   tick, scene):
    from qorvane.gui import widgets
    from qorvane.gui.project import new_project
    from qorvane.units import UnitSystem

    monkeypatch.setattr(widgets, "_units", {"system": UnitSystem.preset(preset)})
    if scene == "geometry":
        p = new_project("thermal", 2)
        p["geometry"]["simple"].update(lx=4.0, ly=2.0)
        viewer._sketch(p)
    else:
        viewer.mesh(plate)
    ax = viewer.ax
    assert (ax.get_xlabel(), ax.get_ylabel()) == labels
    # the data stay in metres: only the tick texts are converted
    assert ax.get_xlim()[1] < 5
    if tick is not None:
        assert ax.xaxis.get_major_formatter()(2.0, 0) == tick


@pytest.mark.parametrize("preset, size", [("us", 0.04), ("us", 4.0), ("mm", 0.0254)])
def test_2d_ticks_fall_on_round_numbers_of_the_display_unit(viewer, monkeypatch, preset, size):
    from qorvane.gui import widgets
    from qorvane.model import Mesh as CoreMesh
    from qorvane.units import UnitSystem

    system = UnitSystem.preset(preset)
    monkeypatch.setattr(widgets, "_units", {"system": system})
    viewer.mesh(CoreMesh.rectangle(size, size / 2, 8, 4))
    viewer.canvas.draw()
    scale = float(system.from_si(1.0, "length"))
    for axis in (viewer.ax.xaxis, viewer.ax.yaxis):
        shown = [t * scale for t in axis.get_majorticklocs()]
        step = shown[1] - shown[0]
        mantissa = step / 10 ** np.floor(np.log10(step))
        assert min(abs(mantissa - m) for m in (1, 2, 2.5, 5, 10)) < 1e-6, shown
        assert all(abs(v / step - round(v / step)) < 1e-6 for v in shown), shown
