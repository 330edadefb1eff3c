"""The viewer core: tables, construction, theme colours and backdrops, the
scene frame, the message screen, image saving and the view bar."""

import os
import re
import subprocess
import tkinter as tk
import xml.etree.ElementTree as ET
from itertools import product

import numpy as np
import pytest
from PIL import Image

from qorvane.gui import viewer as V
from qorvane.gui import widgets
from qorvane.gui._meshgradient import mesh_gradient
from qorvane.gui._viewchoices import BACKGROUNDS, NAVIGATION_LABELS
from qorvane.gui.viewer import ORIENTATION_LABELS, ORIENTATIONS, NavBar, Viewer, _luminance
from qorvane.gui.widgets import PAL, Icons, make_palette, setup_style

pytestmark = pytest.mark.usefixtures("_restore_widget_state", "close_figures")


def theme(name):
    PAL.clear()
    PAL.update(make_palette(name))


@pytest.fixture
def viewer(root):
    theme("light")
    root.geometry("1200x800+0+0")
    setup_style(root)
    v = Viewer(root, view={})
    v.pack(fill="both", expand=True)
    root.update()
    yield v
    v.destroy()


@pytest.fixture
def barred(root):
    """A viewer with icons, so with a view bar."""
    theme("light")
    root.geometry("1200x800+0+0")
    setup_style(root)
    v = Viewer(root, view={}, icons=Icons(root))
    v.pack(fill="both", expand=True)
    root.update()
    yield v
    v.destroy()


def test_a_2d_picture_keeps_its_tick_labels_in_sight_when_the_view_narrows(root, barred):
    # laid out for a wide view, the margins cut the y labels ('0.0030' read '030') at 1024 px
    ax = barred._axes(2)
    x, y = np.meshgrid(np.linspace(0.0, 0.05, 11), np.linspace(0.0, 0.003, 4))
    ax.pcolormesh(x, y, x * 1000.0, shading="auto")
    barred.draw()
    root.update()
    barred.pack_forget()
    barred.place(x=0, y=0, width=360, height=420)
    for _ in range(10):
        root.update()
    barred.canvas.draw()
    renderer = barred.canvas.get_renderer()
    width = barred.fig.bbox.width
    labels = []
    for axis in (ax.xaxis, ax.yaxis):
        lo, hi = sorted(axis.get_view_interval())
        labels += [t.label1 for t in axis.get_major_ticks()
                   if lo <= t.get_loc() <= hi and t.label1.get_text()]
    assert len(labels) > 4
    for t in labels:
        box = t.get_window_extent(renderer)
        assert box.x0 >= 0 and box.x1 <= width, t.get_text()


# ---- tables -------------------------------------------------------------------

def test_tables():
    assert list(ORIENTATIONS) == list(ORIENTATION_LABELS)
    assert list(NAVIGATION_LABELS) == list(Viewer.NAVIGATION)
    assert [len(Viewer.NAVIGATION[k]) for k in Viewer.NAVIGATION] == [9, 5, 6]
    nav = Viewer.NAVIGATION
    assert (1, "") not in nav["middle"] and (1, "") not in nav["zoombox"]
    assert nav["zoombox"][(3, "")] == "box" and nav["qorvane"][(3, "ctrl")] == "box"
    assert (3, "") not in nav["middle"]


# ---- construction ---------------------------------------------------------------

def test_without_icons_toolbar_and_no_bar(viewer):
    assert viewer.viewbar is None
    assert viewer.toolbar.winfo_manager() == "pack"
    assert viewer.toolbar.pack_info()["side"] == "bottom"


def test_with_icons_bar_and_no_toolbar(barred):
    assert isinstance(barred.viewbar, NavBar)
    assert barred.toolbar.winfo_manager() == ""


def test_empty_settings_kept_and_theme_before_bar(root, monkeypatch):
    theme("light")
    seen = []
    original = Viewer.apply_theme

    def record(self):
        seen.append(getattr(self, "viewbar", "missing"))
        original(self)

    monkeypatch.setattr(Viewer, "apply_theme", record)
    settings = {}
    v = Viewer(root, view=settings, icons=Icons(root))
    try:
        assert v.view is settings
        assert seen == [None]
        assert v.viewbar is not None
        v.on_status("dropped without error")
        other = Viewer(root)
        assert other.camera is not v.camera and other.fig is not v.fig
        other.destroy()
    finally:
        v.destroy()


# ---- colours ---------------------------------------------------------------------

# the Design workspace's gradient, top and bottom, on the light and the dark theme
LIGHT, DARK = ("#FDFEFF", "#C9D2DE"), ("#24324C", "#0A111F")
W, I = "#FFFFFF", "#0A111F"       # light palette's panel and ink
DP = "#131C2C"                    # dark palette's panel
CI = "#000000"                    # high-contrast ink

COLOURS = [
    # theme, background, design: gradient, background, ink, corner, floor
    ("light", "theme", False, LIGHT, "#C9D2DE", "#1F2B37", "#F9FAFC", "#CCD5E0"),
    ("light", "white", True, LIGHT, "#C9D2DE", "#1F2B37", "#F9FAFC", "#CCD5E0"),
    ("dark", "white", True, DARK, "#0A111F", "#E8ECEF", "#222F48", "#0C1322"),
    ("dark", "theme", False, DARK, "#0A111F", "#E8ECEF", "#222F48", "#0C1322"),
    ("contrast", "theme", False, None, W, CI, W, W),
    ("contrast", "white", True, None, W, CI, W, W),
    ("light", "grey", False, None, "#9AA3AC", I, "#9AA3AC", "#9AA3AC"),
    ("dark", "grey", False, None, "#9AA3AC", "#1F2B37", "#9AA3AC", "#9AA3AC"),
    ("light", "dark", False, None, "#131C2C", "#E8ECEF", "#131C2C", "#131C2C"),
    ("contrast", "dark", False, None, "#131C2C", "#E8ECEF", W, "#131C2C"),
    ("light", "#A0B0C0", False, None, "#A0B0C0", I, "#A0B0C0", "#A0B0C0"),
    ("light", "#ABC", False, None, W, I, W, W),
    ("light", "#GGGGGG", False, None, W, I, W, W),
    ("dark", "#ABC", False, None, DP, "#E8ECEF", DP, DP),
    ("light", "gradient", False, None, W, "#1F2B37", "#F9FAFC", "#B4C7DE"),
    ("dark", "gradient", False, None, DP, "#1F2B37", "#F9FAFC", "#B4C7DE"),
    ("contrast", "gradient", True, None, W, "#1F2B37", W, "#B4C7DE"),
    ("light", "mesh", False, None, W, "#1F2B37", "#F4E4FC", "#F4E4FC"),
    ("contrast", "mesh", False, None, W, "#1F2B37", W, W),
    ("light", "mesh", True, LIGHT, "#C9D2DE", "#1F2B37", "#F9FAFC", "#CCD5E0"),
    ("light", "nonsense", False, None, W, I, W, W),
]


@pytest.mark.parametrize("name,bg,design,grad,back,ink,corner,floor", COLOURS)
def test_colours(viewer, name, bg, design, grad, back, ink, corner, floor):
    theme(name)
    viewer.view["background"] = bg
    viewer.design = design
    assert viewer._design_gradient() == grad
    assert viewer.background() == back
    assert viewer.ink() == ink
    assert viewer.corner_colour() == corner
    assert viewer.floor_colour() == floor


def test_dark_mesh_ink_and_floor(viewer):
    theme("dark")
    viewer.view["background"] = "mesh"
    assert viewer.ink() == "#E8ECEF"
    assert viewer.floor_colour() == viewer.corner_colour()
    px = mesh_gradient(True)[14, 309]
    assert viewer.corner_colour() == "#" + "".join("%02X" % round(c * 255) for c in px)


def test_every_colour_is_a_colour_text(viewer):
    keys = list(BACKGROUNDS) + ["#A0B0C0", "#ABC", "#GGGGGG", "#a0b0c0", 12]
    for name, bg, design in product(("light", "dark", "contrast"), keys, (False, True)):
        theme(name)
        viewer.view["background"] = bg
        viewer.design = design
        for colour in (viewer.background(), viewer.ink(), viewer.corner_colour(),
                       viewer.floor_colour()):
            assert V._is_colour(colour), (name, bg, design, colour)


def test_luminance():
    assert _luminance("#000000") == 0.0
    assert _luminance("FFFFFF") == pytest.approx(1.0)
    assert _luminance("#9AA3AC") == pytest.approx(0.634, abs=1e-3)
    with pytest.raises(ValueError):
        _luminance("#GGGGGG")


def test_luminance_threshold_is_light(viewer, monkeypatch):
    monkeypatch.setattr(V, "_luminance", lambda c: 0.45)
    viewer.view["background"] = "#808080"
    assert viewer.ink() == PAL["ink"]


# ---- backdrops and styling -----------------------------------------------------------

def test_mesh_gradient_cache_and_pixels():
    a = mesh_gradient()
    assert mesh_gradient() is a and mesh_gradient(False, 180, 320) is a
    d = mesh_gradient(True)
    assert d is not a and a.shape == (180, 320, 3)
    np.testing.assert_allclose(a[0, 0], (0.983, 0.929, 0.906), atol=2e-3)
    np.testing.assert_allclose(a[179, 160], (0.985, 0.932, 0.904), atol=2e-3)
    np.testing.assert_allclose(d[0, 0], (0.214, 0.154, 0.129), atol=2e-3)
    np.testing.assert_allclose(d[90, 160], (0.138, 0.100, 0.109), atol=2e-3)
    assert a.min() >= 0 and a.max() <= 1 and d.min() >= 0 and d.max() <= 1


def backdrops(fig):
    return [a for a in fig.axes if a.get_label() == "<backdrop>"]


def test_backdrop_axes_replace_earlier(viewer):
    fig = viewer.fig
    for _ in range(2):
        fig.add_axes((0, 0, 1, 1), label="<backdrop>")
    back = Viewer._backdrop_axes(fig)
    assert backdrops(fig) == [back] and back.get_zorder() == -10


@pytest.mark.parametrize("name,bg,design,kind", [
    ("light", "mesh", False, "mesh"),
    ("light", "mesh", True, "gradient"),
    ("contrast", "mesh", False, "mesh"),
    ("contrast", "theme", False, None),
    ("light", "gradient", False, "gradient"),
    ("light", "white", False, None),
])
def test_style_backdrop(viewer, name, bg, design, kind):
    theme(name)
    viewer.view["background"] = bg
    viewer.design = design
    ax = viewer._axes(3)
    ax.plot([0, 1], [0, 1], [0, 1])
    viewer.draw()
    back = backdrops(viewer.fig)
    if kind is None:
        assert back == []
        assert ax.xaxis.pane.get_facecolor()[3] == pytest.approx(0.6)
        return
    assert len(back) == 1
    data = back[0].images[0].get_array()
    assert (data.shape[:2] == (180, 320)) == (kind == "mesh")
    assert ax.xaxis.pane.get_facecolor()[3] == 0.0
    if (name, bg) == ("light", "gradient"):
        assert viewer.fig.get_facecolor()[:3] == pytest.approx((0xAF / 255, 0xC3 / 255, 0xDC / 255))
    if kind == "mesh" and name == "light":
        assert viewer.fig.get_facecolor()[:3] == pytest.approx((0.985, 0.932, 0.904), abs=2e-3)


def test_style_texts_legend_and_other_axes(viewer):
    theme("light")
    ax = viewer._axes(2)
    ax.plot([0, 1], [0, 1], label="line")
    ax.legend()
    mine = ax.text(0, 0, "kept", color="#123456")
    muted = ax.text(0, 0, "muted", color=PAL["muted"])
    bar = viewer.fig.add_axes((0.9, 0.1, 0.02, 0.8))
    viewer.draw()
    ink = viewer.ink()
    assert mine.get_color() == "#123456" and muted.get_color() == ink
    legend = ax.get_legend()
    assert legend._qor_placed
    viewer._style_axes()
    assert ax.get_legend() is legend
    assert bar.yaxis.label.get_color() == ink
    assert [t.get_color() for t in legend.get_texts()] == [PAL["ink"]]


# ---- scene frame -----------------------------------------------------------------

def test_scene_shown_table(viewer):
    key = ("mesh", 1, viewer._scene_stamp())
    assert not viewer._scene_shown(None)
    viewer._axes(2)
    viewer._scene_key = key
    assert viewer._scene_shown(key)
    assert not viewer._scene_shown(("mesh", 2, viewer._scene_stamp()))
    for owner, attr, value in ((viewer.stage, "gl_active", True),
                               (viewer, "_overlay_artists", ["x"]),
                               (viewer, "_hover_name", "a"), (viewer, "ax", None)):
        old = getattr(owner, attr)
        setattr(owner, attr, value)
        assert not viewer._scene_shown(key), attr
        setattr(owner, attr, old)
    assert viewer._scene_shown(key)
    viewer.message("Nothing")
    assert not viewer._scene_shown(key)


def test_scene_stamp_changes(viewer, monkeypatch):
    from qorvane.units import UnitSystem
    base = viewer._scene_stamp()
    assert viewer._scene_stamp() == base
    changes = []
    PAL["theme"] = "dark"
    changes.append(viewer._scene_stamp())
    theme("light")
    PAL["accent"] = "#123456"
    changes.append(viewer._scene_stamp())
    theme("light")
    viewer.view["cmap"] = "jet"
    changes.append(viewer._scene_stamp())
    viewer.view.clear()
    viewer.view["odd"] = {1, 2}.__class__      # no JSON form: written as text
    changes.append(viewer._scene_stamp())
    viewer.view.clear()
    monkeypatch.setattr(V, "language", lambda: "de")
    changes.append(viewer._scene_stamp())
    monkeypatch.setattr(V, "language", lambda: "en")
    monkeypatch.setattr(V, "units", lambda: UnitSystem({"length": "mm"}))
    changes.append(viewer._scene_stamp())
    monkeypatch.undo()
    viewer.design = True
    changes.append(viewer._scene_stamp())
    viewer.design = False
    assert all(c != base for c in changes)
    assert viewer._scene_stamp() == base


def test_axes_resets(viewer):
    viewer.probe = {"points": []}
    viewer._overlay_artists = ["x"]
    viewer._solid = {"mm": None}
    viewer._scene_key = ("k",)
    ax = viewer._axes(2)
    assert viewer.dim == 2 and viewer.ax is ax and viewer.fig.axes == [ax]
    assert viewer.probe is None and viewer._scene_key is None and viewer._overlay_artists == []
    assert viewer._solid is None


@pytest.mark.parametrize("replace", ["axes2", "axes3", "message"])
def test_a_new_scene_drops_the_old_axes_without_resetting_them(viewer, monkeypatch, replace):
    old = viewer._axes(3)
    old.plot([0, 1], [0, 1], [0, 1])
    bar = viewer.fig.add_axes((0.9, 0.1, 0.02, 0.8))
    viewer.fig.text(0.5, 0.5, "old")
    reset = []
    for ax in (old, bar):
        monkeypatch.setattr(ax, "clear", lambda ax=ax: reset.append(ax))
    if replace == "message":
        viewer.message("Title", "advice")
        assert viewer.ax is None and [t.get_text() for t in viewer.fig.texts] == ["Title", "advice"]
    else:
        ax = viewer._axes(int(replace[-1]))
        assert viewer.fig.axes == [ax] and viewer.fig.texts == []
    assert reset == [] and old not in viewer.fig.axes and bar not in viewer.fig.axes


@pytest.mark.parametrize("height,req,band", [(600, 40, 58 / 600), (1, 40, 0.2), (0, 40, 0.2),
                                              (600, 200, 0.2)])
def test_band_for_the_bar(barred, monkeypatch, height, req, band):
    seen = []
    monkeypatch.setattr(barred.fig, "tight_layout", lambda **kw: seen.append(kw.get("rect")))
    monkeypatch.setattr(barred.canvas.get_tk_widget(), "winfo_height", lambda: height)
    monkeypatch.setattr(barred.viewbar, "winfo_reqheight", lambda: req)
    barred._axes(2)
    barred.draw()
    assert seen[-1] == pytest.approx((0.0, band, 1.0, 1.0))
    barred._axes(3)
    barred.draw()
    assert seen[-1] is None


def test_no_band_without_bar_and_on_tk_error(viewer, barred, monkeypatch):
    seen = []
    monkeypatch.setattr(viewer.fig, "tight_layout", lambda **kw: seen.append(kw.get("rect")))
    viewer._axes(2)
    viewer.draw()
    assert seen == [None]

    def fail():
        raise tk.TclError("gone")

    monkeypatch.setattr(barred.fig, "tight_layout", lambda **kw: seen.append(kw.get("rect")))
    monkeypatch.setattr(barred.viewbar, "winfo_reqheight", fail)
    barred._axes(2)
    barred.draw()
    assert seen[-1] is None


def test_pinned_title_once(viewer):
    ax = viewer._axes(3)
    ax.plot([0, 1], [0, 1], [0, 1])
    ax.set_title("Part")
    viewer.draw()
    viewer.draw()
    texts = [t for t in viewer.fig.texts if t.get_text() == "Part"]
    assert len(texts) == 1 and ax.get_title() == ""
    assert texts[0].get_position() == (0.5, 0.985) and texts[0].get_color() == viewer.ink()
    viewer._axes(3)
    viewer.draw()
    assert viewer.fig.texts == []


# ---- message screen ---------------------------------------------------------------

def logo_axes(fig):
    return [a for a in fig.axes if a.get_label() == "<logo>"]


@pytest.mark.parametrize("size,box", [
    ((8, 5), (0.25, 0.61, 0.5, 0.2)),
    ((8, 3.0), (0.5 - 0.14 * 4 * 3 / 16, 0.61, 0.14 * 4 * 3 / 8, 0.14)),
    ((8, 3.01), (0.5 - 0.2 * 4 * 3.01 / 16, 0.61, 0.2 * 4 * 3.01 / 8, 0.2)),
    ((0.05, 5), (0.5 - 0.2 * 4 * 5 / 0.2, 0.61, 0.2 * 4 * 5 / 0.1, 0.2)),
])
def test_message_logo_layout(viewer, monkeypatch, size, box):
    monkeypatch.setattr(V, "_LOGO_CACHE", {False: np.zeros((300, 1200, 4))})
    monkeypatch.setattr(viewer.fig, "get_size_inches", lambda: np.array(size, float))
    viewer.message("New project", "Choose an analysis.")
    (logo,) = logo_axes(viewer.fig)
    b = logo.get_position(original=True).bounds
    assert b == pytest.approx(box)
    texts = {t.get_text(): t for t in viewer.fig.texts}
    assert texts["New project"].get_position() == (0.5, 0.54)
    assert texts["Choose an analysis."].get_position() == (0.5, 0.48)
    assert viewer.ax is None and viewer._scene_key is None


def test_message_contrast_and_dark(viewer):
    theme("contrast")
    viewer.message("Title")
    assert backdrops(viewer.fig) == [] and [t.get_text() for t in viewer.fig.texts] == ["Title"]
    theme("dark")
    viewer.message("Title", "Advice")
    assert len(backdrops(viewer.fig)) == 1
    colours = [t.get_color() for t in viewer.fig.texts]
    assert colours == ["#E8ECEF", "#B8C0C8"]


def test_missing_logo_tried_once(viewer, monkeypatch):
    import matplotlib.image as mpimg
    calls = []

    def fail(path):
        calls.append(path)
        raise FileNotFoundError(path)

    monkeypatch.setattr(V, "_LOGO_CACHE", {})
    monkeypatch.setattr(mpimg, "imread", fail)
    viewer.message("One")
    viewer.message("Two")
    assert len(calls) == 1 and logo_axes(viewer.fig) == []
    assert calls[0].endswith("logo_wide_clear.png")


def test_logo_files_are_wide_pngs():
    for name in ("logo_wide_clear.png", "logo_wide_clear_dark.png"):
        img = Image.open(os.path.join(widgets.ICON_DIR, name))
        assert img.mode == "RGBA" and img.width > 3 * img.height


# ---- image saving ----------------------------------------------------------------

def scene2d(v):
    ax = v._axes(2)
    ax.plot([0, 1], [0, 1])
    v.draw()


def test_save_png_svg_pdf(viewer, tmp_path):
    scene2d(viewer)
    png, svg, pdf = (str(tmp_path / n) for n in ("v.png", "v.svg", "v.pdf"))
    for p in (png, svg, pdf):
        viewer.save(p)
    with Image.open(png) as img:
        assert img.format == "PNG" and img.width > 100
    assert ET.parse(svg).getroot().tag.endswith("svg")
    info = subprocess.run(["pdfinfo", pdf], capture_output=True, text=True, check=True).stdout
    assert re.search(r"^Pages:\s+1$", info, re.M)
    assert sorted(os.listdir(tmp_path)) == ["v.pdf", "v.png", "v.svg"]


def test_failed_save_keeps_old_picture(viewer, tmp_path, monkeypatch):
    scene2d(viewer)
    path = tmp_path / "v.png"
    path.write_bytes(b"old picture")

    def half(f, **kw):
        f.write(b"half")
        raise OSError(28, "No space left on device")

    monkeypatch.setattr(viewer.fig, "savefig", half)
    with pytest.raises(OSError):
        viewer.save(str(path))
    assert path.read_bytes() == b"old picture"
    assert os.listdir(tmp_path) == ["v.png"]
    monkeypatch.undo()
    with pytest.raises(ValueError, match="cannot be saved as .xyz"):
        viewer.save(str(tmp_path / "v.xyz"))


class Scatter:
    def __init__(self):
        self.animated = True
        self.seen = []

    def set_animated(self, on):
        self.animated = on


@pytest.mark.parametrize("fail", [False, True])
def test_particles_saved_and_animated_again(viewer, tmp_path, monkeypatch, fail):
    scene2d(viewer)
    sc = Scatter()
    viewer._particles = {"sc": sc, "running": True}
    seen = []

    def savefig(f, **kw):
        seen.append(sc.animated)
        if fail:
            raise OSError(5, "I/O error")
        f.write(b"x")

    monkeypatch.setattr(viewer.fig, "savefig", savefig)
    if fail:
        with pytest.raises(OSError):
            viewer.save(str(tmp_path / "p.png"))
    else:
        viewer.save(str(tmp_path / "p.png"))
    assert seen == [False] and sc.animated
    viewer._particles = None


class Pane:
    """A recording stand-in of the OpenGL surface."""

    def __init__(self, shot):
        self.shot = shot
        self.calls = []

    def snapshot(self):
        self.calls.append("snapshot")
        return self.shot

    def redraw(self):
        self.calls.append("redraw")

    def pack_forget(self):
        self.calls.append("pack_forget")

    def winfo_width(self):
        return 1  # never shown

    def winfo_height(self):
        return 1


@pytest.fixture
def gl_viewer(viewer, monkeypatch):
    calls = []

    def drawing(*args, **kw):
        calls.append(("drawing", viewer.stage.gl_force_mpl, args, kw))
        if viewer.stage.gl_force_mpl:
            scene2d(viewer)

    def overlay(*args, **kw):
        calls.append(("overlay", viewer.stage.gl_force_mpl, args, kw))

    viewer.drawing = drawing
    monkeypatch.setattr(viewer, "overlay", overlay)
    viewer.stage.gl_active = True
    viewer.stage.gl_last = ("drawing", (1,), {"title": "t"})
    viewer.stage.gl_overlay_args = ((["plane"], ["line"]), {})
    yield viewer, calls
    viewer.stage.gl_active = False
    viewer.stage.gl_last = None


def test_gl_raster_snapshot(gl_viewer, tmp_path):
    v, calls = gl_viewer
    shot = np.zeros((30, 40, 3), np.uint8)
    shot[:, :, 0] = 200
    v.stage.gl = Pane(shot)
    path = tmp_path / "shot.PNG"
    v.save(str(path))
    with Image.open(path) as img:
        assert img.format == "PNG" and img.size == (40, 30) and img.getpixel((0, 0)) == (200, 0, 0)
    assert calls == []


@pytest.mark.parametrize("name,shot,fail", [("v.svg", "image", False), ("v.png", None, False),
                                             ("v.svg", "image", True)])
def test_gl_vector_redraws(gl_viewer, tmp_path, monkeypatch, name, shot, fail):
    v, calls = gl_viewer
    v.stage.gl = Pane(np.zeros((4, 4, 3), np.uint8) if shot else None)
    if fail:
        def fail(*a, **k):
            raise OSError(5, "I/O error")

        monkeypatch.setattr(v.fig, "savefig", fail)
        with pytest.raises(OSError):
            v.save(str(tmp_path / name))
    else:
        v.save(str(tmp_path / name))
        assert (tmp_path / name).stat().st_size > 0
    assert [(c[0], c[1]) for c in calls] == [("drawing", True), ("overlay", True),
                                             ("drawing", False), ("overlay", False)]
    assert calls[0][2:] == ((1,), {"title": "t"}) and calls[1][2] == (["plane"], ["line"])
    assert not v.stage.gl_force_mpl


def test_gl_active_without_last_saves_figure(viewer, tmp_path):
    scene2d(viewer)
    viewer.stage.gl_active = True
    try:
        viewer.save(str(tmp_path / "a.png"))
    finally:
        viewer.stage.gl_active = False
    assert (tmp_path / "a.png").stat().st_size > 0


# ---- view bar ---------------------------------------------------------------------

@pytest.mark.parametrize("dim,design,shown,cube", [
    (2, False, ["fit"], False),
    (2, True, ["fit"], False),
    (3, False, ["fit", "orient_button", "persp"], True),
    (3, True, ["fit", "orient_button", "display", "persp"], True),
])
def test_bar_modes(barred, root, dim, design, shown, cube):
    bar = barred.viewbar
    barred._axes(dim)
    barred.design = design
    barred.draw()
    root.update()
    assert bar._shown == [getattr(bar, n) for n in shown]
    assert [w.winfo_ismapped() for w in bar._shown] == [True] * len(shown)
    assert bool(bar.cube.winfo_manager()) == cube
    if cube:
        info = bar.cube.place_info()
        assert (info["relx"], info["rely"], info["x"], info["y"], info["anchor"]) == \
            ("1", "0", "-10", "8", "ne")
    info = bar.place_info()
    assert (info["relx"], info["rely"], info["y"], info["anchor"]) == ("0.5", "1", "-10", "s")
    assert str(info["in"]) == str(barred.canvas.get_tk_widget())


def test_bar_repacks_only_on_change(barred, monkeypatch):
    bar = barred.viewbar
    barred._axes(3)
    barred.design = True
    barred.draw()
    bar.edges.set(False)
    packs = []
    for w in (bar.fit, bar.orient_button, bar.display, bar.persp):
        monkeypatch.setattr(w, "pack", lambda *a, _w=w, **k: packs.append(_w))
    bar.update_mode()
    assert packs == [] and bar.edges.get() is False
    barred._axes(2)
    bar.update_mode()
    assert packs == [bar.fit]


def test_bar_failing_styles_raise_nothing(barred, monkeypatch):
    from qorvane.gui import skin
    bar = barred.viewbar
    prefix = bar._prefix
    monkeypatch.setattr(skin, "floating_styles", lambda *a: 1 / 0)
    barred.view["background"] = "black"
    bar.restyle()
    bar.update_mode()
    assert bar._prefix == prefix and str(bar.cget("style")) == prefix + ".TFrame"


@pytest.mark.parametrize("stored,asked", [(None, "persp"), ("ortho", "persp"), ("persp", "ortho"),
                                          ("odd", "ortho")])
def test_toggle_projection(barred, monkeypatch, stored, asked):
    seen = []
    monkeypatch.setattr(barred, "set_projection", seen.append)
    if stored is not None:
        barred.view["projection"] = stored
    barred.viewbar.toggle_projection()
    assert seen == [asked]


def test_bar_menus(barred, monkeypatch):
    bar = barred.viewbar
    seen = []
    monkeypatch.setattr(barred, "view_preset", seen.append)
    menu = bar.nametowidget(bar.orient_button.cget("menu"))
    assert [menu.entrycget(i, "label") for i in range(menu.index("end") + 1)] == [
        "Front", "Back", "Left", "Right", "Top", "Bottom", "Isometric"]
    for i in range(7):
        menu.invoke(i)
    assert seen == ["front", "back", "left", "right", "top", "bottom", "iso"]
    dmenu = bar.nametowidget(bar.display.cget("menu"))
    assert [dmenu.type(i) for i in range(4)] == ["radiobutton", "radiobutton", "separator",
                                                 "checkbutton"]


def test_bar_without_an_icon(root):
    theme("light")

    icons = Icons(root)

    class Few:
        def get(self, name):
            return None if name == "display" else icons.get(name)

    v = Viewer(root, icons=Few())
    try:
        assert str(v.viewbar.display.cget("image")) == ""
    finally:
        v.destroy()


def test_an_imported_stl_that_is_a_pipe_is_not_read(tmp_path):
    # a project may name any path for its part: drawing it must not wait on a pipe
    pipe = tmp_path / "part.stl"
    os.mkfifo(pipe)
    assert V._stl_count(str(pipe)) is None


@pytest.mark.parametrize("solid", [False, True], ids=["plane", "solid"])
@pytest.mark.parametrize("ext", ["png", "pdf"])
def test_a_saved_result_is_the_file_of_a_full_sizing_pass(viewer, tmp_path, monkeypatch, solid,
                                                          ext):
    # the backdrop and the result's collections skip the pass that sizes the tight box;
    # the file must be the one written when they are drawn in it too
    from qorvane import plot
    from qorvane.model import Mesh

    monkeypatch.setenv("SOURCE_DATE_EPOCH", "0")
    m = Mesh.cuboid(2.0, 1.0, 1.0, 4, 2, 2) if solid else Mesh.rectangle(2.0, 1.0, 6, 3, "quad9")
    viewer.result(m, m.nodes[:, 0] * 1e6, "Stress", label="Stress (Pa)", edges=True)
    viewer.save(str(tmp_path / ("lean." + ext)))
    monkeypatch.setattr(plot, "dry_run", lambda renderer: False)
    viewer.save(str(tmp_path / ("full." + ext)))
    assert (tmp_path / ("lean." + ext)).read_bytes() == (tmp_path / ("full." + ext)).read_bytes()
