import os
import shutil
import subprocess
import sys
import tkinter as tk

import pytest

from qorvane.gui import widgets
from qorvane.gui.widgets import PX, Icons, dpi_factor, px, set_pixel_scale
from tests._support import ROOT

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


class Screen:
    """A stand-in root: Tk scaling and pixels per inch, either may fail."""

    def __init__(self, scaling=None, inch=None):
        self._scaling, self._inch = scaling, inch
        self.tk = self

    def call(self, *args):
        assert args == ("tk", "scaling")
        if self._scaling is None:
            raise tk.TclError("no scaling")
        return self._scaling

    def winfo_fpixels(self, what):
        assert what == "1i"
        if self._inch is None:
            raise tk.TclError("no screen")
        return self._inch


@pytest.mark.parametrize("platform, screen, factor", [
    ("win32", Screen(scaling=1.3333333333333333), 1.0),
    ("win32", Screen(scaling=2.0), 1.5),
    ("win32", Screen(scaling=1.6666666666666667), 1.25),
    ("win32", Screen(scaling=1.4), 1.0),        # 1.05 exactly counts as 96 dpi
    ("win32", Screen(scaling="1.5"), 1.12),     # Tk answers text; 1.125 rounds to 1.12
    ("win32", Screen(), 1.0),
    ("win32", Screen(scaling="abc"), 1.0),
    ("linux", Screen(inch=100.0), 1.0),
    ("linux", Screen(inch=110.0), 1.15),
    ("linux", Screen(inch=192.0), 2.0),
    ("linux", Screen(), 1.0),
    ("darwin", Screen(scaling=3.0, inch=300.0), 1.0),
])
def test_dpi_factor(monkeypatch, platform, screen, factor):
    monkeypatch.setattr(sys, "platform", platform)
    assert dpi_factor(screen) == factor


@pytest.mark.parametrize("platform, screen, ui_scale, stored", [
    ("linux", Screen(inch=96.0), 0.3, 0.5),
    ("linux", Screen(inch=96.0), "1.25", 1.25),
    ("win32", Screen(scaling=2.0), 1.25, 1.875),
])
def test_set_pixel_scale(monkeypatch, platform, screen, ui_scale, stored):
    monkeypatch.setattr(sys, "platform", platform)
    assert set_pixel_scale(screen, ui_scale) == stored
    assert PX["f"] == stored


@pytest.mark.parametrize("f, n, out", [
    (1.0, 7, 7), (1.5, 1, 2), (1.5, 3, 4), (1.5, 5, 8), (1.25, 2, 2), (1.25, 6, 8),
    (1.0, 0, 0), (0.5, 1, 0), (1.0, 2.5, 2),
])
def test_px(f, n, out):
    PX["f"] = f
    assert px(n) == out
    assert isinstance(px(n), int)


def test_pixel_scale_of_a_110_dpi_display():
    if not shutil.which("xvfb-run"):
        pytest.skip("xvfb-run is not installed")
    script = ("import tkinter; from qorvane.gui import widgets; r = tkinter.Tk(); "
              "print(widgets.dpi_factor(r), widgets.set_pixel_scale(r, 1.0), widgets.px(100))")
    out = subprocess.run(["xvfb-run", "-a", "-s", "-screen 0 1920x1080x24 -dpi 110",
                          sys.executable, "-c", script], cwd=ROOT, capture_output=True,
                         text=True, timeout=60, check=True).stdout.split()
    assert out == ["1.15", "1.15", "115"]


def test_the_display_of_the_tests_is_96_dpi(root):
    assert dpi_factor(root) == 1.0
    assert set_pixel_scale(root, 1.5) == 1.5


@pytest.mark.parametrize("scaling, scale, large", [
    (1.3333, 1.0, False),
    (1.3333, 1.25, False),   # 1.667
    (1.3333, 1.3, True),     # 1.733
    (None, 1.3, True),       # 1.33 * 1.3 = 1.729
    (None, 1.0, False),
])
def test_large_set(scaling, scale, large):
    assert Icons(Screen(scaling=scaling), scale).large is large


@pytest.fixture
def icon_dir(tmp_path, monkeypatch, root):
    """Icons of one pixel, each a different colour: a (all six files),
    b (no dark files), c (only a broken 24-pixel file)."""
    colours = iter(range(1, 100))
    for stem in ("a", "a_dark", "a_32", "a_32_dark", "a_40", "a_40_dark", "b", "b_32", "b_40"):
        img = tk.PhotoImage(master=root, width=1, height=1)
        img.put("#%06X" % next(colours), (0, 0))
        img.write(str(tmp_path / (stem + ".png")), format="png")
    (tmp_path / "c.png").write_bytes(b"not a png")
    monkeypatch.setattr(widgets, "ICON_DIR", str(tmp_path))
    return tmp_path


def _stem(icons, image):
    return next(stem for stem, img in icons.cache.items() if img is image)


@pytest.mark.parametrize("theme, large, name, big, ribbon, stem", [
    ("light", False, "a", False, False, "a"),
    ("light", False, "a", True, False, "a_40"),
    ("light", False, "a", False, True, "a_32"),
    ("light", True, "a", False, True, "a_40"),
    ("light", True, "a", False, False, "a_40"),
    ("dark", False, "a", False, False, "a_dark"),
    ("dark", False, "a", False, True, "a_32_dark"),
    ("dark", True, "a", False, False, "a_40_dark"),
    ("dark", False, "b", False, True, "b_32"),       # no dark file: the plain one
    ("contrast", False, "a", False, False, "a"),
])
def test_icons_get(icon_dir, root, theme, large, name, big, ribbon, stem):
    widgets.PAL["theme"] = theme
    icons = Icons(root)
    icons.large = large
    image = icons.get(name, big=big, ribbon=ribbon)
    assert isinstance(image, tk.PhotoImage)
    assert list(icons.cache) == [stem]
    assert icons.get(name, big=big, ribbon=ribbon) is image


def test_icons_missing_and_broken(icon_dir, root):
    icons = Icons(root)
    assert icons.get("nothing") is None
    assert icons.get("nothing") is None
    assert icons.get("c") is None
    assert icons.cache == {}
    (icon_dir / "nothing.png").write_bytes((icon_dir / "a.png").read_bytes())
    assert icons.get("nothing") is not None     # a miss is looked up again


def test_theme_change_takes_effect_at_the_next_call(icon_dir, root):
    icons = Icons(root)
    widgets.PAL["theme"] = "light"
    light = icons.get("a")
    widgets.PAL["theme"] = "dark"
    dark = icons.get("a")
    assert light is not dark
    assert set(icons.cache) == {"a", "a_dark"}


def _picture(stem):
    """The wide logos, the window icons, the start window's marks and the
    splash picture."""
    return stem.startswith("logo_") or stem in ("qorvane", "qorvane_64", "splash", "mark_48",
                                                "mark_96")


def test_package_icons_have_every_size_and_variant(root):
    names = {f[:-4] for f in os.listdir(widgets.ICON_DIR) if f.endswith(".png")}
    stems = {n for n in names if not _picture(n)}     # the logos and window pictures are no icons
    assert {"geometry", "mesh", "solve", "results", "fold_left", "fold_right", "stop"} <= names
    for stem in stems:
        base = stem.replace("_dark", "").replace("_32", "").replace("_40", "")
        for size, part in ((24, ""), (32, "_32"), (40, "_40")):
            for variant in ("", "_dark"):
                assert base + part + variant in stems
    icons = Icons(root)
    image = icons.get("solve", ribbon=True)
    assert (image.width(), image.height()) == (32, 32)
    assert icons.get("solve", big=True).width() == 40
    assert icons.get("solve").width() == 24


def test_icon_script_draws_the_checked_in_files(tmp_path):
    from PIL import Image
    subprocess.run([sys.executable, os.path.join(ROOT, "scripts", "draw_icons.py"), str(tmp_path)],
                   check=True, capture_output=True, timeout=60)
    drawn = sorted(f for f in os.listdir(tmp_path) if f.endswith(".png"))
    assert drawn == sorted(f for f in os.listdir(widgets.ICON_DIR) if f.endswith(".png"))
    assert sorted(set(os.listdir(tmp_path)) - set(drawn)) == ["qorvane.ico"]
    assert len(Image.open(tmp_path / "qorvane.ico").info["sizes"]) == 7
    for name, side in (("mark_48.png", 48), ("mark_96.png", 96)):
        mark = Image.open(tmp_path / name)
        assert mark.size == (side, side) and mark.mode == "RGBA"
        assert mark.getpixel((0, 0))[3] == 0          # the mark stands on a clear ground
    for name in drawn:
        img = Image.open(tmp_path / name)
        if name.startswith("logo_"):
            assert img.mode == "RGBA" and img.width == 4 * img.height
            continue
        if _picture(name[:-4]):
            continue
        size = 40 if "_40" in name else 32 if "_32" in name else 24
        assert img.size == (size, size) and img.mode == "RGBA"
        assert img.getextrema()[3][1] == 255          # an opaque glyph on a clear ground
