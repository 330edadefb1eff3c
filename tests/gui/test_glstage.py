"""The OpenGL side of the viewer: renderer choice, view switching, status and
log lines, the fall-back to Matplotlib, colour and triangle helpers."""

import numpy as np
import pytest

from qorvane.gui import glpane
from qorvane.gui import glstage as G
from qorvane.gui.viewer import Viewer
from qorvane.gui.widgets import PAL, Icons, make_palette, px, setup_style

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(scope="module")
def root(private_root):
    """The module's root on this process's own X server: OpenGL views of many
    test processes on the shared display can fail under load."""
    return private_root


@pytest.fixture
def viewer(root, monkeypatch):
    monkeypatch.delenv("QORVANE_RENDERER", raising=False)
    PAL.clear()
    PAL.update(make_palette("light"))
    root.geometry("800x600+0+0")
    setup_style(root)
    v = Viewer(root, view={}, icons=Icons(root))
    v.pack(fill="both", expand=True)
    v.log = []
    v.on_log = v.log.append
    root.update()
    yield v
    v.destroy()


def _avail(monkeypatch, ok, why=""):
    monkeypatch.setattr(glpane, "available", lambda: (ok, why))


@pytest.mark.parametrize("failed, force, env, view, ok, want", [
    (None, False, None, {}, True, True),
    ("broken", False, None, {}, True, False),
    (None, True, None, {}, True, False),
    (None, False, None, {"renderer": "matplotlib"}, True, False),
    (None, False, " OpenGL ", {"renderer": "matplotlib"}, True, True),
    (None, False, "gl", {"renderer": "matplotlib"}, True, False),
    (None, False, None, {"axes3d": True}, True, False),
    (None, False, None, {}, False, False),
])
def test_gl_wanted(viewer, monkeypatch, failed, force, env, view, ok, want):
    _avail(monkeypatch, ok, "" if ok else "no X display")
    if env is not None:
        monkeypatch.setenv("QORVANE_RENDERER", env)
    viewer.view.update(view)
    viewer.stage._gl_failed = failed
    viewer.stage.gl_force_mpl = force
    assert viewer.gl_wanted() is want


class _Pane:
    def __init__(self, ready, renderer=None):
        self._ready = ready
        if renderer:
            self.gl_renderer = renderer
        self.gl_version = "4.5"

    @property
    def ready(self):
        return self._ready


@pytest.mark.parametrize("pane, failed, ok, why, view, line", [
    (None, None, True, "", {}, "3D drawing: Matplotlib (software)"),
    (_Pane(False), None, True, "", {}, "3D drawing: Matplotlib (software)"),
    (None, None, True, "", {"renderer": "matplotlib"},
     "3D drawing: Matplotlib (software) (Matplotlib chosen in Preferences)"),
    (None, "no GLX", True, "", {}, "3D drawing: Matplotlib (software) (no GLX)"),
    (None, None, False, "no X display", {}, "3D drawing: Matplotlib (software) (no X display)"),
    (_Pane(True, "llvmpipe"), None, True, "", {}, "3D drawing: graphics card (llvmpipe, OpenGL 4.5)"),
    (_Pane(True), None, True, "", {}, "3D drawing: graphics card (?, OpenGL 4.5)"),
])
def test_gl_status(viewer, monkeypatch, pane, failed, ok, why, view, line):
    _avail(monkeypatch, ok, why)
    viewer.stage.gl = pane
    viewer.stage._gl_failed = failed
    viewer.view.update(view)
    assert viewer.gl_status() == line


def test_show_gl_and_back(viewer, root, monkeypatch):
    canvas = viewer.canvas.get_tk_widget()
    viewer.stage.show_mpl()                  # canvas shown: nothing happens
    assert canvas.winfo_manager() == "pack" and viewer.gl is None
    gl = viewer.stage.show_gl()
    root.update()
    assert viewer.gl is gl and viewer.gl_active and viewer.ax is None and viewer.dim == 3
    assert gl.winfo_manager() == "pack" and canvas.winfo_manager() == ""
    assert viewer.viewbar.winfo_manager() == "place"
    assert str(viewer.viewbar.place_info()["in"]) == str(gl)
    calls = []
    monkeypatch.setattr(viewer, "stop_particles", lambda: calls.append("stop"))
    assert viewer.stage.show_gl() is gl and calls == []  # shown already: no repack
    viewer.stage._gl_title.configure(text="A title")
    viewer.stage._gl_title.place(x=0, y=0)
    viewer.stage.show_mpl()
    root.update()
    assert not viewer.gl_active and viewer.gl is gl and gl.winfo_exists()
    assert canvas.winfo_manager() == "pack" and gl.winfo_manager() == ""
    assert viewer.stage._gl_title.winfo_manager() == ""
    assert str(viewer.viewbar.place_info()["in"]) == str(canvas)


def test_fail_replays_picture_and_overlay(viewer, monkeypatch):
    calls = []
    monkeypatch.setattr(viewer, "mesh", lambda *a, **k: calls.append(("mesh", a, k)))
    monkeypatch.setattr(viewer, "overlay", lambda *a, **k: calls.append(("overlay", a, k)))
    viewer.stage.show_gl()
    viewer.stage.gl_last = ("mesh", ("M",), {"title": "T"})
    viewer.stage.gl_overlay_args = (("P", "L"), {})
    viewer.stage.gl_fail("no OpenGL configuration fits the window")
    assert viewer.log == ["3D drawing falls back to Matplotlib: "
                          "no OpenGL configuration fits the window"]
    assert calls == [("mesh", ("M",), {"title": "T"}), ("overlay", ("P", "L"), {})]
    assert not viewer.gl_active
    assert viewer.stage.gl_last is None and viewer.stage.gl_overlay_args is None
    assert not viewer.gl_wanted()


def test_fail_without_picture_drops_overlay(viewer, monkeypatch):
    calls = []
    monkeypatch.setattr(viewer, "overlay", lambda *a, **k: calls.append("overlay"))
    viewer.stage.gl_overlay_args = (((), ()), {})
    viewer.stage.gl_fail("why")
    assert calls == [] and viewer.stage._gl_failed == "why"


def test_fail_replay_error_shows_message(viewer, monkeypatch):
    def boom(*a, **k):
        raise ValueError("bad mesh")
    shown = []
    monkeypatch.setattr(viewer, "mesh", boom)
    monkeypatch.setattr(viewer, "message", lambda t, a="": shown.append((t, a)))
    viewer.stage.gl_last = ("mesh", (), {})
    viewer.stage.gl_fail("why")
    assert shown and shown[0][1] == "bad mesh"


def test_no_on_log_drops_lines(viewer):
    del viewer.on_log
    viewer.stage._gl_log("a line")


@pytest.mark.parametrize("colour, rgb", [
    ("#AFC3DC", (175 / 255, 195 / 255, 220 / 255)),
    ((0.1, 0.2, 0.3, 0.5), (0.1, 0.2, 0.3)),
    ("white", (1.0, 1.0, 1.0)),
])
def test_rgb(colour, rgb):
    out = G._rgb(colour)
    assert out == pytest.approx(rgb) and all(type(c) is float for c in out)


def test_rgb_rejects_text():
    with pytest.raises(ValueError):
        G._rgb("not a colour")


@pytest.mark.parametrize("faces, tris", [
    ([], np.zeros((0, 3), int)),
    ([[0, 1, 2, 3]], [[0, 1, 2], [0, 2, 3]]),
    ([[0, 1, 2, 3], [4, 5, 6], [7, 8, 9, 10]],
     [[4, 5, 6], [0, 1, 2], [7, 8, 9], [0, 2, 3], [7, 9, 10]]),
    ([[0, 1], [0, 1, 2, 3, 4], [5, 6, 7]], [[5, 6, 7]]),
])
def test_triangulate(faces, tris):
    T = G._triangulate(faces)
    assert T.shape[1] == 3 and T.dtype.kind == "i"
    assert T.tolist() == np.asarray(tris).reshape(-1, 3).tolist()


@pytest.mark.parametrize("faces, tris, owners, sides", [
    ([], [], [], []),
    ([[4, 5, 6, -1]], [[4, 5, 6]], [7], [[4, 5], [4, 6], [5, 6]]),
    ([[0, 1, 2, 3], [2, 1, 9, -1]], [[0, 1, 2], [0, 2, 3], [2, 1, 9]], [7, 7, 8],
     [[0, 1], [0, 3], [1, 2], [1, 9], [2, 3], [2, 9]]),
])
def test_face_triangles_and_sides(faces, tris, owners, sides):
    F = np.asarray(faces, dtype=int).reshape(-1, 4)
    T, O = G._face_triangles(F, np.arange(7, 7 + len(F)))
    assert T.tolist() == tris and O.tolist() == owners
    S = G._side_pairs(F)
    assert S.shape[1] == 2 and S.tolist() == sides
    listed = [tuple(i for i in f if i >= 0) for f in faces]
    assert S.tolist() == G._edge_pairs(listed).tolist()


@pytest.mark.parametrize("rows, hits", [
    ([[1, 0, 2]], [1]),                  # of equal triangles the last one
    ([[4, 5, 6, 3]], [2, 3]),            # a quad from another corner: both halves
    ([[3, 4, 5, 7]], [2]),               # no such quad: the half that is there
    ([[7, 8, 9]], []),
    ([[2, 0, 1], [9, 5, 3]], [1]),
])
def test_facet_triangles(rows, hits):
    F = np.array([[0, 1, 2, -1], [2, 1, 0, -1], [3, 4, 5, 6]])
    quad = F[:, 3] >= 0
    Q = F[quad]
    T = np.vstack([F[~quad, :3], Q[:, [0, 1, 2]], Q[:, [0, 2, 3]]])
    keys, qkeys = np.sort(T, axis=1), np.sort(Q, axis=1)
    R = np.asarray(rows)
    assert sorted(G._facet_triangles(R, keys, qkeys, 2, 1, 10).tolist()) == hits
    assert sorted(G._facet_triangles_slow(R, keys, qkeys, 2, 1).tolist()) == hits


@pytest.mark.parametrize("corners, normal", [
    ([(0, 0, 0), (1, 0, 0), (0, 1, 0)], (0, 0, 1)),
    ([(0, 0, 0), (0, 1, 0), (1, 0, 0)], (0, 0, -1)),
    ([(0, 0, 0), (1, 1, 1), (2, 2, 2)], (0, 0, 0)),
])
def test_flat_normals(corners, normal):
    N = G._flat_normals(np.array([corners], float))
    assert N.shape == (1, 3, 3)
    assert np.allclose(N[0], [normal] * 3)


# ---- backdrop, title, legend, colour bar, labels ------------------------------

@pytest.mark.parametrize("rgb, chip", [
    ((1.0, 1.0, 1.0), "#FFFFFF"), ((0.5, 0.25, 1.0), "#7F3FFF"), ((1, 0.5, 0), "#FF7F00"),
])
def test_chip_of_plain_backdrop(viewer, monkeypatch, rgb, chip):
    monkeypatch.setattr(viewer.stage, "_gl_background", lambda: ("plain", rgb))
    assert viewer.stage._gl_chip_bg() == chip


@pytest.mark.parametrize("theme, chip", [("dark", "#0A111F"), ("light", "#F7F8FA"),
                                         ("contrast", "#F7F8FA")])
def test_chip_over_gradient(viewer, monkeypatch, theme, chip):
    PAL["theme"] = theme
    viewer.view["background"] = "gradient"
    monkeypatch.setattr(viewer, "_design_gradient", lambda: None)
    kind, (top, bottom) = viewer.stage._gl_background()
    assert kind == "gradient" and top == (1.0, 1.0, 1.0)
    assert bottom == pytest.approx((0.686, 0.765, 0.863), abs=1e-3)
    assert viewer.stage._gl_chip_bg() == chip


@pytest.mark.parametrize("theme, kind", [("contrast", "plain"), ("light", "image"),
                                         ("dark", "image")])
def test_mesh_backdrop(viewer, theme, kind):
    PAL["theme"] = theme
    viewer.view["background"] = "mesh"
    got = viewer.stage._gl_background()
    assert got[0] == kind
    if kind == "image":
        assert got[1].shape == (256, 256, 3)


@pytest.fixture
def shown(viewer, root):
    viewer.stage.show_gl()
    root.update()
    return viewer


def test_title_set_hide_and_keep(shown, monkeypatch):
    v = shown
    v.stage._gl_set_title("Mesh: 8 nodes")
    title = v.stage._gl_title
    assert title.winfo_manager() == "place" and title.cget("text") == "Mesh: 8 nodes"
    calls = []
    orig = v.stage._gl_title.configure
    monkeypatch.setattr(title, "configure", lambda *a, **k: (calls.append(k), orig(*a, **k)))
    v.stage._gl_set_title("Mesh: 8 nodes")
    assert calls == []
    v.stage._gl_clear_decorations(keep_title=True)
    assert v.stage._gl_title.winfo_manager() == "place"
    v.stage._gl_set_title("")
    assert v.stage._gl_title.winfo_manager() == ""


@pytest.mark.parametrize("H, h", [(1, 165), (300, 165), (400, 220), (500, 275), (582, 320),
                                  (700, 320)])
def test_colourbar_height(shown, monkeypatch, H, h):
    from matplotlib import colormaps
    monkeypatch.setattr(shown.gl, "winfo_height", lambda: H)
    shown.stage._gl_set_colourbar(colormaps["viridis"], 0.0, 1.0, "T")
    assert int(shown.stage._gl_cbar.cget("height")) == h


def test_colourbar_follows_the_pane_height(shown, root):
    """A bar drawn in a tall pane is drawn again at the height the pane asks for
    once a panel opens beside the view, so it stays clear of the cube above it."""
    from matplotlib import colormaps
    c, gl = shown.stage._gl_cbar, shown.gl
    shown.stage._gl_set_colourbar(colormaps["viridis"], 0.0, 1.0, "Stress (Pa)")
    for size in ("800x420", "800x700", "800x420"):
        root.geometry(size + "+0+0")
        for _ in range(5):
            root.update()
        H = gl.winfo_height()
        assert int(c.cget("height")) == min(int(0.55 * max(H, 300)), 320)
        assert c.winfo_y() + c.winfo_height() == gl.winfo_y() + H - 12
    assert c.winfo_y() - gl.winfo_y() > 8 + px(150)
    shown.stage._gl_set_colourbar(None, 0, 1, "")
    root.geometry("800x600+0+0")
    root.update()
    assert c.winfo_manager() == ""


def test_colourbar_ticks_and_width(shown, monkeypatch):
    from matplotlib import colormaps
    c = shown.stage._gl_cbar
    monkeypatch.setattr(shown.gl, "winfo_height", lambda: 500)
    shown.stage._gl_set_colourbar(colormaps["viridis"], 0.0, 1.0, "x" * 20)
    texts = [i for i in c.find_all() if c.type(i) == "text"]
    ticks = [(c.coords(i)[1], c.itemcget(i, "text")) for i in texts[:-1]]
    assert [y for y, _t in ticks] == pytest.approx([265, 217.2, 169.4, 121.6, 73.8, 26])
    assert [t for _y, t in ticks] == ["0", "0.2", "0.4", "0.6", "0.8", "1"]
    assert len([i for i in c.find_all() if c.type(i) == "line"]) == 239 + 6
    # as wide as its label drawn, with a margin; at least as wide as the ticks need
    assert int(c.cget("width")) == c.bbox(texts[-1])[2] + 6 > 86
    assert c.winfo_manager() == "place"
    shown.stage._gl_set_colourbar(colormaps["viridis"], 0.0, 1.0, "x")
    assert int(c.cget("width")) == 86
    shown.stage._gl_set_colourbar(None, 0, 1, "")
    assert c.winfo_manager() == ""


@pytest.mark.parametrize("lo, hi, label", [
    (-123456.7, 98765.4, "T (K)"),          # a short label over negative ticks
    (-1.2e-4, 3.4e-5, "\u5909\u4f4d (m)"),   # a Japanese label, two signs
    (1e30, 1.0000001e30, "p"),              # ticks in many digits
    (0.0, 1.0, "Von-Mises-Spannung (Pa)")])  # the label the widest
def test_colourbar_box_holds_its_ticks_and_its_label(shown, lo, hi, label):
    # the box was as wide as its label only: the ticks' ends were cut under a short
    # label ("-1.23e+0" under "T (K)")
    from matplotlib import colormaps
    c = shown.stage._gl_cbar
    shown.stage._gl_set_colourbar(colormaps["viridis"], lo, hi, label)
    right = max(c.bbox(i)[2] for i in c.find_all() if c.type(i) == "text")
    assert int(c.cget("width")) == max(86, right + 6)


def test_colourbar_overlay_and_picture_label_alike(shown, monkeypatch):
    from matplotlib import colormaps
    c = shown.stage._gl_cbar
    shown.stage._gl_set_colourbar(colormaps["viridis"], 2010.0, 4.201e6, "Stress (Pa)")
    texts = [c.itemcget(i, "text") for i in c.find_all() if c.type(i) == "text"][:-1]
    assert texts == ["2.01e+03", "8.42e+05", "1.68e+06", "2.52e+06", "3.36e+06",
                     "4.20e+06"]
    fig = shown.stage.gl_picture(np.zeros((400, 600, 3), dtype=np.uint8))
    fig.canvas.draw()
    cax = fig.axes[-1]
    assert [t.get_text() for t in cax.get_yticklabels()] == texts


def test_legend_rows_and_swatch(shown):
    shown.stage._gl_set_legend([("left", (0.5, 0.25, 1.0)), ("right", (1, 0.5, 0))])
    rows = shown.stage._gl_legend.winfo_children()
    assert len(rows) == 2 and shown.stage._gl_legend.winfo_manager() == "place"
    assert rows[0].winfo_children()[0].cget("bg") == "#7F3FFF"
    shown.stage._gl_set_legend([])
    legend = shown.stage._gl_legend
    assert legend.winfo_children() == [] and legend.winfo_manager() == ""


def test_labels_follow_projection(shown, monkeypatch):
    W, H = shown.gl.size_px()
    pts = {0: (0, 10), 1: (W, 10), 2: (10, H), 3: (20, 30)}
    monkeypatch.setattr(shown.gl, "project",
                        lambda X: np.array([pts[int(p[0])] for p in X], float))
    shown.stage._gl_set_labels([(str(i), (i, 0, 0), (0, 0, 0)) for i in range(4)])
    managed = [lab.winfo_manager() for lab, _p in shown.stage._gl_labels]
    assert managed == ["place", "", "", "place"]
    assert shown.stage._gl_labels[3][0].place_info()["x"] == "23"
    shown.stage._gl_clear_decorations()
    assert shown.stage._gl_labels == []


# ---- mesh and result field ------------------------------------------------------

class SetMesh:
    """A cuboid with its facet sets replaced or their quads listed from a
    neighbouring corner."""

    def __init__(self, base, names=None, roll=0):
        self.base, self.roll = base, roll
        self.facet_set_names = names if names is not None else list(base.facet_set_names)

    def __getattr__(self, name):
        return getattr(self.base, name)

    def facets(self, name):
        got = self.base.facets(name if name in self.base.facet_set_names else "top")
        return {k: np.roll(v, self.roll, axis=1) for k, v in got.items()}


@pytest.fixture(scope="module")
def box():
    from qorvane.model import Mesh
    return Mesh.cuboid(1.0, 1.0, 1.0, 2, 2, 2, element="hex8")


def _orange(v):
    return int(np.all(np.isclose(v.gl.scene.colours, G.HIGHLIGHT_RGB), axis=1).sum())


def test_mesh_sets_legend_and_title(shown, box):
    from matplotlib import colormaps
    shown.stage.gl_mesh(box)
    sc = shown.gl.scene
    assert sc.tris.shape == (48, 3, 3) and sc.shading == 0.8
    assert sc.lines[0]["name"] == "mesh" and len(sc.lines[0]["segs"]) == 48
    rows = shown.stage._gl_legend.winfo_children()
    assert len(rows) == 6
    tab = colormaps["tab10"].colors
    want = [0.4 * b + 0.6 * c for b, c in zip(G.MESH_BASE, tab[1])]
    hits = np.all(np.isclose(sc.colours, want), axis=1).sum()
    assert hits == 8                                 # 'bottom': four quads, two halves each
    assert shown.stage._gl_title.cget("text") == "8 cells, 27 nodes (hex8)"


@pytest.mark.parametrize("roll", [0, 1, 2, 3])
def test_highlighted_quads_match_from_any_corner(shown, box, roll):
    shown.stage.gl_mesh(SetMesh(box, roll=roll), highlight="top")
    assert _orange(shown) == 8
    assert shown.stage._gl_title.cget("text") == "Boundary 'top' (orange)"
    assert shown.stage._gl_legend.winfo_manager() == ""


def test_thirteen_sets_grey_without_legend(shown, box):
    shown.stage.gl_mesh(SetMesh(box, names=[f"s{i}" for i in range(13)]), title="Many")
    assert np.allclose(shown.gl.scene.colours, G.MESH_BASE)
    assert shown.stage._gl_legend.winfo_manager() == ""
    assert shown.stage._gl_title.cget("text") == "Many"


def test_eight_highlighted_names_title(shown, box):
    names = ["back", "bottom", "front", "left", "right", "top", "x", "y"]
    shown.stage.gl_mesh(box, highlight=names)
    assert shown.stage._gl_title.cget("text") == (
        "8 selected: back, bottom, front, left, right, top, ... (orange)")


@pytest.mark.parametrize("element, highlight", [("hex8", None), ("tet10", None),
                                                ("tet10", "top")])
def test_a_mesh_made_ready_on_a_worker_draws_the_same_scene(shown, element, highlight):
    import threading
    from qorvane.model import Mesh
    base = Mesh.cuboid(1.0, 0.5, 0.5, 3, 2, 2, element=element)
    cold, warm = SetMesh(base), SetMesh(base)
    shown.stage.gl_mesh(cold, highlight=highlight)
    want = shown.gl.scene
    t = threading.Thread(target=G.warm_mesh_skin, args=(warm,))
    t.start()
    t.join()
    assert set(G._SKIN[warm]["facets"]) == set(base.facet_set_names)
    shown.stage.gl_mesh(warm, highlight=highlight)
    got = shown.gl.scene
    assert got is not want
    for name in ("tris", "normals", "colours"):
        assert np.array_equal(getattr(got, name), getattr(want, name)), name
    assert np.array_equal(got.lines[0]["segs"], want.lines[0]["segs"])
    # the drawn arrays are the scene's own: changing them leaves the mesh's skin as it was
    got.normals[:] = 0.0
    assert np.array_equal(G.mesh_skin(warm)["normals"], want.normals)


@pytest.mark.parametrize("where", ["nodes", "cells"])
def test_field_values(shown, box, where):
    n = box.n_nodes if where == "nodes" else box.n_cells
    vals = np.linspace(0.0, 1.0, n)
    assert shown.stage.gl_field(box, vals, "Temperature", edges=True)
    sc = shown.gl.scene
    assert sc.values.shape == (48, 3) and sc.cmap.shape == (256, 3) and sc.shading == 0.55
    assert sc.values.min() >= 0 and sc.values.max() <= 1
    if where == "cells":
        assert np.allclose(sc.values, sc.values[:, :1])
    assert sc.lines[0]["colour"] == (0.0, 0.0, 0.0, 0.35)
    assert shown.stage._gl_cbar.winfo_manager() == "place"
    assert shown.stage._gl_title.cget("text") == "Temperature"


def test_frames_with_the_same_colour_bar_keep_it_drawn(shown, box, root):
    # each frame of an animation made the bar's few hundred canvas items again and hid
    # and showed it, half the frame's time and a second frame drawn for the exposure
    from matplotlib import colormaps
    c, stage = shown.stage._gl_cbar, shown.stage
    vals = np.linspace(0.0, 1.0, box.n_nodes)
    shown.anim_clim = (0.0, 1.0)                 # an animation's range, as it sets it
    try:
        assert stage.gl_field(box, vals, "Mode 1", label="relative amplitude")
        root.update()
        items = c.find_all()
        unmapped = []
        c.bind("<Unmap>", lambda e: unmapped.append(1))
        for f in (0.3, 0.7):
            assert stage.gl_field(box, vals * f, "Mode 1", label="relative amplitude")
            root.update()
        assert c.find_all() == items and unmapped == [] and c.winfo_manager() == "place"
        assert stage.gl_texts["colourbar"][1:] == (0.0, 1.0, "relative amplitude")
        # another range, label or map is drawn anew
        for cm, hi, label in ((None, 2.0, "relative amplitude"), (None, 1.0, "other"),
                              ("magma", 1.0, "other")):
            before = c.find_all()
            if cm is None:
                stage._gl_set_colourbar(colormaps["viridis"], 0.0, hi, label)
            else:
                stage._gl_set_colourbar(colormaps[cm], 0.0, hi, label)
            assert c.find_all() != before
        stage._gl_clear_decorations()
        assert c.winfo_manager() == "" and stage.gl_texts["colourbar"] is None
        stage._gl_set_colourbar(colormaps["magma"], 0.0, 1.0, "other")
        assert c.winfo_manager() == "place" and len(c.find_all()) > 100
    finally:
        shown.anim_clim = None


def test_field_wrong_length_changes_nothing(shown, box):
    assert shown.stage.gl_field(box, np.ones(box.n_nodes), "Kept")
    sc = shown.gl.scene
    assert shown.stage.gl_field(box, np.ones(5), "Other") is False
    assert shown.gl.scene is sc and shown.stage._gl_title.cget("text") == "Kept"
    assert shown.stage._gl_cbar.winfo_manager() == "place"


def test_same_model_not_refitted(shown, box, monkeypatch):
    fits = []
    monkeypatch.setattr(shown.gl, "fit", lambda lo=None, hi=None, **k: fits.append((lo, hi)))
    shown.stage.gl_key = None
    shown.stage.gl_mesh(box)
    shown.stage.gl_field(box, np.ones(box.n_nodes), "T")
    assert len(fits) == 1 and np.allclose(shown.stage._gl_box[1], (1, 1, 1))


# ---- fit and glide ------------------------------------------------------------------

def _from_glide():
    """True when the caller of the patched redraw is a glide step (not an Expose
    of the shared display, where other tests' windows come and go)."""
    import sys
    return sys._getframe(2).f_code.co_name == "step"


def _run_glide(v, root):
    for _ in range(200):
        if v.stage._glide_job is None:
            return
        root.after(5)
        root.update()


GLIDE_S = [0.01458, 0.05539, 0.11808, 0.19825, 0.29155, 0.39359, 0.5, 0.60641, 0.70845,
           0.80175, 0.88192, 0.94461, 0.98542, 1.0]


def test_glide_eased_steps_and_exact_end(shown, root, monkeypatch):
    from qorvane.gui.camera import Camera
    v = shown
    v.camera.set_view(0, -90)                           # front
    target = Camera()
    target.set_view(0, 90)                              # back: a half turn
    seen, moved = [], []
    monkeypatch.setattr(v, "_camera_moved", lambda: moved.append(1))
    c0, c1 = np.zeros(3), np.ones(3)
    ups = []
    monkeypatch.setattr(v.gl, "redraw", lambda: _from_glide() and (
        seen.append(float(v.gl.half)), ups.append(v.camera.up.copy())))
    v.stage.gl_glide(target.w, target.up, frm=(c0, 0.0), to=(c1, 1.0))
    _run_glide(v, root)
    # the half turn goes about the screen-up axis both views share
    assert np.allclose(ups, target.up, atol=1e-9)
    assert len(seen) == 14 and moved == [1]
    assert seen == pytest.approx(GLIDE_S, abs=5e-6) and seen[-1] == 1.0
    assert np.array_equal(v.camera.w, target.w / np.linalg.norm(target.w))
    assert np.array_equal(v.camera.up, target.up / np.linalg.norm(target.up))


@pytest.mark.parametrize("frm, to, turns, moves", [
    ((np.zeros(3), 2.0), (np.ones(3), 4.0), False, True),
    ((np.zeros(3), 2.0), None, True, False),
    (None, (np.ones(3), 4.0), True, False),
])
def test_glide_moves_view_only_with_both_boxes(shown, root, monkeypatch, frm, to, turns, moves):
    from qorvane.gui.camera import Camera
    v = shown
    w0, u0 = v.camera.w.copy(), v.camera.up.copy()
    target = Camera()
    if turns:
        target.set_view(60, 10)
    else:
        target.w, target.up = w0.copy(), u0.copy()
    v.gl.centre, v.gl.half = np.full(3, 7.0), 9.0
    halves = []
    moved = []
    monkeypatch.setattr(v.gl, "redraw",
                        lambda: _from_glide() and halves.append(float(v.gl.half)))
    monkeypatch.setattr(v, "_camera_moved", lambda: moved.append(1))
    v.stage.gl_glide(target.w, target.up, frm=frm, to=to)
    _run_glide(v, root)
    assert len(halves) == 14 and moved == [1]
    if moves:
        assert halves == pytest.approx([2.0 + 2.0 * s for s in GLIDE_S], abs=1e-4)
        assert np.allclose(v.gl.centre, 1.0)
        assert np.allclose(v.camera.w, w0) and np.allclose(v.camera.up, u0)
    else:
        assert halves == [9.0] * 14 and np.allclose(v.gl.centre, 7.0)
        assert np.allclose(v.camera.w, target.w)


@pytest.mark.parametrize("animate, frames, same", [(True, 14, True), (False, 14, False),
                                                   (True, 1, False)])
def test_glide_single_step(shown, monkeypatch, animate, frames, same):
    from qorvane.gui.camera import Camera
    v = shown
    v.view["animate"] = animate
    target = Camera()
    if not same:
        target.set_view(60, 10)
    else:
        target.w, target.up = v.camera.w.copy(), v.camera.up.copy()
    redraws, moved = [], []
    monkeypatch.setattr(v.gl, "redraw", lambda: redraws.append(1))
    monkeypatch.setattr(v, "_camera_moved", lambda: moved.append(1))
    v.stage.gl_glide(target.w, target.up, frames=frames)
    assert redraws == [1] and moved == [1] and v.stage._glide_job is None
    assert np.allclose(v.camera.w, target.w)


def test_second_glide_cancels_first(shown, root, monkeypatch):
    from qorvane.gui.camera import Camera
    v = shown
    moved = []
    monkeypatch.setattr(v, "_camera_moved", lambda: moved.append(1))
    a, b = Camera(), Camera()
    a.set_view(0, 0)
    b.set_view(90, 0)
    v.stage.gl_glide(a.w, a.up)
    v.stage.gl_glide(b.w, b.up)
    _run_glide(v, root)
    assert moved == [1] and np.allclose(v.camera.w, b.w)


def test_fit_home_glides_to_fitted_box(shown, root, box):
    v = shown
    v.stage.gl_mesh(box)
    v.gl.half = 50.0
    v.stage.gl_fit_home()
    _run_glide(v, root)
    half = v.gl.half
    v.gl.fit(*v.stage._gl_box)
    assert half == pytest.approx(v.gl.half) and half < 50.0


# ---- solid, design scene and overlay ------------------------------------------------

class Part:
    """Two faces of a folded square sharing the edge 1-2; curves 1 (a
    sharp edge), 2 (a seam) and 3."""

    nodes = np.array([(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0), (2, 0, 1), (2, 1, 1)], float)
    faces = {10: np.array([[0, 1, 2], [0, 2, 3]]), 20: np.array([[1, 4, 5], [1, 5, 2]]),
             30: np.zeros((0, 3), int)}
    curves = {1: [np.array([0, 1])], 2: [np.array([1, 2])], 3: [np.array([4, 5])]}

    def edge_kind(self, poly):
        return "seam" if list(poly) == [1, 2] else "sharp"


def test_solid_normals_break_between_faces(shown, monkeypatch):
    v = shown
    _avail(monkeypatch, True)
    v.solid(Part(), title="Part", faces={20: "#FF0000"}, curves={3: (0, 1, 0)})
    sc = v.gl.scene
    assert sc.tags.tolist() == [10, 10, 20, 20]
    assert np.allclose(sc.normals[0], (0, 0, 1))            # flat face 10
    n20 = (-1 / np.sqrt(2), 0, 1 / np.sqrt(2))
    assert np.allclose(sc.normals[2], n20)                  # node 1 of face 20: its own normal
    assert np.allclose(sc.colours[:2], G.SOLID_RGB) and np.allclose(sc.colours[2:], (1, 0, 0))
    names = [g["name"] for g in sc.lines]
    assert names == ["edges", "picked"]
    assert len(sc.lines[0]["strips"]) == 1                  # seam and picked curve left out
    assert sc.lines[1]["colour"] == (0.0, 1.0, 0.0, 1.0)
    assert v._solid["gl"] and v._solid["faces"] == {20: "#FF0000"}
    assert v.stage._gl_title.cget("text") == "Part"


def test_overlay_planes_lines_and_labels(shown):
    v = shown
    v.stage.gl_scene3d((0, 0, 0), (1, 1, 1), title="Design")
    assert v.stage.gl_key is None and np.allclose(v.stage._gl_box[1], (1, 1, 1))
    corners = [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)]
    lines = [([[(0, 0, 0), (2, 0, 0)], [(5, 5, 5)]], "red", 2.0),
             ([[(0, 0, 0), (0, 3, 0)]], "blue", 1.0, False),
             ([[(9, 9, 9)]], "green", 1.0, True)]
    v.overlay([("XY", "XY plane", corners, "#336699"), ("E", "", corners, "k")], lines)
    sc = v.gl.scene
    assert [p["alpha"] for p in sc.planes] == [0.1, 0.1] and set(v._overlay) == {"XY", "E"}
    assert [(g["visible"], g["optional"]) for g in sc.lines] == [(False, True), (True, False)]
    assert np.allclose(sc.hi, (2, 3, 0))
    assert [lab.cget("text") for lab, _p in v.stage._gl_labels] == [" XY plane"]
    v.overlay([], [])
    assert sc.planes == [] and sc.lines == [] and v.stage._gl_labels == []


def test_overlay_over_part_keeps_edges_and_box(shown, monkeypatch):
    v = shown
    _avail(monkeypatch, True)
    v.solid(Part())
    hi = v.gl.scene.hi.copy()
    v.overlay([], [([[(0, 0, 0), (9, 9, 9)]], "red", 1.0)])
    sc = v.gl.scene
    assert [g.get("name") for g in sc.lines] == ["edges", None]
    assert np.allclose(sc.hi, hi) and v._plane_alpha == 0.05


_TK_OWN = {"_tclCommands", "_last_child_ids", "children"}


def test_stage_drawing_leaves_the_viewer_attributes_alone(shown, root, box):
    """Drawing, recolouring, fitting, gliding, hiding and failing on the stage
    change only the stage's own attributes, all made in its constructor; the
    viewer's attributes keep their objects."""
    v, st = shown, shown.stage
    missing = object()
    before, stage_keys = dict(vars(v)), set(vars(st))
    st.gl_mesh(box, highlight="top")
    st.gl_field(box, np.ones(box.n_nodes), "T")
    rec = st.gl_solid(Part(), title="Part", faces={10: "red"})
    st.gl_colour_solid(rec)
    st.gl_overlay([("XY", "XY", [(0, 0, 0), (1, 0, 0), (1, 1, 0), (0, 1, 0)], "k")],
                  [([[(0, 0, 0), (1, 1, 1)]], "red", 1.0)], 0.1)
    st.gl_scene3d((0, 0, 0), (1, 1, 1), title="Design")
    st.gl_fit_home()
    _run_glide(v, root)
    st.show_mpl()
    st.gl_fail("why")
    after = vars(v)
    changed = sorted(k for k in (set(before) | set(after)) - _TK_OWN
                     if after.get(k, missing) is not before.get(k, missing))
    assert changed == [] and set(vars(st)) == stage_keys
    assert rec["gl"] and rec["faces"] == {10: "red"} and v._solid is None

# ---- mouse on the pane ----------------------------------------------------------

@pytest.mark.parametrize("state, mod", [(0x4 | 0x1, "ctrl"), (0x1, "shift"), (0x8, "alt"),
                                        (0x20000, "alt"), (0, "")])
def test_tk_modifier(state, mod):
    assert Viewer._tk_modifier(state) == mod


@pytest.fixture
def pane(shown, root, box):
    shown.stage.gl_mesh(box)
    for _ in range(20):
        root.update()
        root.after(10)
    return shown


def _drag(v, root, button, points, state=0):
    g = v.gl
    x0, y0 = points[0]
    g.event_generate(f"<ButtonPress-{button}>", x=x0, y=y0, state=state)
    for x, y in points[1:]:
        g.event_generate("<Motion>", x=x, y=y, state=state)
    g.event_generate(f"<ButtonRelease-{button}>", x=points[-1][0], y=points[-1][1], state=state)
    root.update()


@pytest.mark.parametrize("steps", [1, 3, 15])
def test_zoom_drag_150_down_is_e(pane, root, steps):
    v = pane
    v.NAVIGATION = dict(v.NAVIGATION, qorvane={(3, ""): "zoom"})
    half = v.gl.half
    # the first 2 px are under the drag threshold and not applied
    pts = [(200, 100), (200, 102)] + [(200, 102 + 150 * k / steps) for k in range(1, steps + 1)]
    _drag(v, root, 3, pts)
    assert v.gl.half == pytest.approx(half * np.e, rel=1e-6)


@pytest.mark.parametrize("box_", ["narrow", "whole"])
def test_box_zoom_edge_cases(pane, root, box_):
    v = pane
    v.NAVIGATION = dict(v.NAVIGATION, qorvane={(1, "ctrl"): "box"})
    w, h = v.gl.size_px()
    half, centre = v.gl.half, np.array(v.gl.centre, float)
    pts = [(100, 100), (104, 300)] if box_ == "narrow" else [(0, 0), (w, h)]
    _drag(v, root, 1, pts, state=0x4)
    assert v.gl.half == pytest.approx(half) and np.allclose(v.gl.centre, centre)
    assert v.gl.overlay2d is None


def test_wheel_two_steps(pane):
    half = pane.gl.half
    w, h = pane.gl.size_px()
    pane._gl_wheel(2.0, w / 2, h / 2)
    assert pane.gl.half == pytest.approx(half * 0.7225)


def test_double_click_fits(pane, root, monkeypatch):
    calls = []
    monkeypatch.setattr(pane, "home", lambda: calls.append(1))
    g = pane.gl
    g.event_generate("<ButtonPress-1>", x=50, y=50)
    g.event_generate("<ButtonRelease-1>", x=50, y=50)
    g.event_generate("<ButtonPress-1>", x=50, y=50)
    g.event_generate("<ButtonRelease-1>", x=50, y=50)
    root.update()
    assert calls == [1]


def test_fail_redraws_mesh_and_overlay_in_matplotlib(shown, root, box):
    v = shown
    v.mesh(box, title="Block")
    assert v.stage.gl_last[0] == "mesh" and v.gl_active
    v.overlay([], [([[(0, 0, 0), (1, 1, 1)]], "red", 2.0, False)])
    v.stage.gl_fail("no OpenGL configuration fits the window")
    root.update()
    assert v.log[-1] == ("3D drawing falls back to Matplotlib: "
                         "no OpenGL configuration fits the window")
    titles = [v.ax.get_title(loc) for loc in ("left", "center", "right")]
    titles += [t.get_text() for t in v.fig.texts]
    assert not v.gl_active and v.ax is not None and any("Block" in t for t in titles)
    assert v._overlay_artists


@pytest.mark.parametrize("grow", [True, False])
def test_the_canvas_shown_again_paints_once_at_its_new_size(viewer, root, monkeypatch, grow):
    # The canvas kept its size of before the OpenGL pane; the window grew meanwhile: the
    # picture drawn as the canvas comes back is painted once, at the canvas's new size,
    # not first at the old size.
    viewer.message("Before")
    root.update()
    viewer.stage.show_gl()
    root.update()
    if grow:
        root.geometry("900x700+0+0")
        root.update()
    gl = viewer.gl
    size = (gl.winfo_width(), gl.winfo_height())
    painted = []
    real = type(viewer.canvas).draw
    monkeypatch.setattr(type(viewer.canvas), "draw", lambda self: (
        painted.append(tuple(int(round(v)) for v in self.get_width_height())), real(self)))
    viewer.message("After")
    for _ in range(5):
        root.update()
    assert painted == [size]
    assert viewer.canvas.get_tk_widget().winfo_width() == size[0]
    assert "draw_idle" not in vars(viewer.canvas)
