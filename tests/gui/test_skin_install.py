"""The image theme installed in a Tk interpreter: generations, kept images,
styles, canvas photos and floating platters."""

import os
import subprocess
import sys
import tkinter as tk
from tkinter import ttk

import pytest

pytest.importorskip("PIL.Image")

from qorvane.gui import skin, widgets  # noqa: E402
from qorvane.gui.widgets import PAL, PX, make_palette, setup_style  # noqa: E402

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

Image = sys.modules["PIL.Image"]

#: Every style the installer lays out, and the state-less ones it configures.
LAID_OUT = [
    "TButton", "Bg.TButton", "Nav.TButton", "Primary.TButton", "Tinted.TButton",
    "Platter.TFrame", "Glass.TButton", "Glass.TMenubutton", "Bar.TButton", "Bar.TMenubutton",
    "Quick.TButton", "NavFold.TButton", "PanelFold.TButton", "ViewBar.TButton",
    "ViewBar.TMenubutton", "Tool.TButton", "StatusButton.TButton", "Workspace.TMenubutton",
    "DocTab.TFrame", "TEntry", "Invalid.TEntry", "Search.TEntry", "Command.TEntry", "TCombobox",
    "TSpinbox", "TMenubutton", "TLabelframe", "NavCard.TFrame", "PanelCard.TFrame",
    "TCheckbutton", "Bg.TCheckbutton", "Nav.TCheckbutton", "TRadiobutton", "Bg.TRadiobutton",
    "Nav.TRadiobutton", "Segmented.TFrame", "Segment.TRadiobutton", "SketchTool.TRadiobutton",
    "Vertical.TScrollbar", "Nav.Vertical.TScrollbar", "Horizontal.TScrollbar",
    "Nav.Horizontal.TScrollbar", "TNotebook.Tab", "TNotebook", "Horizontal.TProgressbar",
    "Horizontal.TScale", "Treeview",
]


def elements(layout):
    out = []
    for name, opts in layout:
        out.append(name)
        out += elements(opts.get("children", []))
    return out


def element_names(root):
    return set(root.tk.splitlist(root.tk.call("ttk::style", "element", "names")))


@pytest.fixture
def styled(root):
    PX["f"] = 1.0
    PAL.clear()
    PAL.update(make_palette("light", "teal"))
    return setup_style(root, 1.0, "")


def test_every_style_points_at_the_current_generation(root, styled):
    gen = skin._GEN[0]
    for name in LAID_OUT:
        layout = styled.layout(name)
        assert layout, name
        painted = [e for e in elements(layout) if e.startswith("qor")]
        assert painted and all(e.startswith("qor%d." % gen) for e in painted), (name, painted)
    assert PAL["platter"] == PAL["chrome"]


def test_second_install_re_points_and_keeps_only_its_images(root, styled):
    first = skin._GEN[0]
    kept = skin._KEEP[root.tk]
    style = setup_style(root, 1.0, "")
    assert skin._GEN[0] == first + 1
    assert skin._KEEP[root.tk] is not kept
    assert all(str(i) in root.tk.splitlist(root.tk.call("image", "names"))
               for i in skin._KEEP[root.tk])
    assert "qor%d.button" % first in element_names(root)
    assert elements(style.layout("TButton"))[0] == "qor%d.button" % (first + 1)
    # Kept by the interpreter object itself, not by a number.
    assert root.tk in skin._KEEP


def test_first_install_of_a_process_is_generation_one():
    code = ("import tkinter as tk; from qorvane.gui import skin, widgets; r = tk.Tk(); "
            "s = widgets.setup_style(r); print(s.layout('TButton')[0][0]); r.destroy()")
    here = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True,
                         check=True, cwd=here)
    assert out.stdout.strip() == "qor1.button"


def cfg(style, name, option):
    value = style.lookup(name, option)
    if isinstance(value, str):
        return tuple(str(v) for v in style.tk.splitlist(value))
    return (str(value),)


@pytest.mark.parametrize("name, option, want", [
    ("TButton", "padding", ("10", "5")),
    ("Nav.TButton", "padding", ("7", "4")),
    ("Primary.TButton", "padding", ("16", "6")),
    ("Tinted.TButton", "padding", ("12", "5")),
    ("Glass.TButton", "padding", ("5", "2", "5", "1")),
    ("Glass.TMenubutton", "arrowsize", ("0",)),
    ("Glass.TButton", "width", ("-4",)),
    ("Workspace.TMenubutton", "padding", ("10", "3", "10", "2")),
    ("Workspace.TMenubutton", "arrowsize", ("0",)),
    ("TLabelframe", "padding", ("12", "8")),
    ("TLabelframe", "labelmargins", ("2", "0", "0", "6")),
    ("TNotebook", "tabmargins", ("6", "4", "6", "0")),
    ("TNotebook.Tab", "padding", ("12", "4")),
    ("Horizontal.TProgressbar", "thickness", ("8",)),
    ("Horizontal.TScale", "sliderlength", ("18",)),
    ("Vertical.TScrollbar", "width", ("10",)),
    ("Nav.Horizontal.TScrollbar", "arrowsize", ("0",)),
    ("TCheckbutton", "indicatormargin", ("6",)),
    ("Nav.TRadiobutton", "padding", ("0", "2", "4", "2")),
    ("TCombobox", "arrowsize", ("12",)),
    ("Segment.TRadiobutton", "padding", ("6", "4")),
    ("Treeview.Heading", "padding", ("6", "3")),
])
def test_lookups(root, styled, name, option, want):
    assert cfg(styled, name, option) == want


@pytest.mark.parametrize("name, key", [
    ("TButton", "panel"), ("Bg.TButton", "bg"), ("Nav.TButton", "nav"),
    ("Glass.TButton", "chrome"), ("ViewBar.TMenubutton", "panel"), ("Tool.TButton", "bg"),
    ("Search.TEntry", "nav"), ("Command.TEntry", "chrome"), ("NavCard.TFrame", "nav"),
    ("Bg.TCheckbutton", "bg"), ("Segment.TRadiobutton", "segment_track"),
    ("Nav.Vertical.TScrollbar", "nav"), ("TNotebook.Tab", "bg"), ("Treeview.Heading", "panel")])
def test_backgrounds(root, styled, name, key):
    assert styled.lookup(name, "background") == PAL[key]


def maps(style, name, option):
    return [(" ".join(map(str, s[:-1])), str(s[-1])) for s in style.map(name, option)]


def test_state_maps(root, styled):
    P = PAL
    assert maps(styled, "TButton", "foreground") == [("disabled", P["muted"]),
                                                     ("pressed", P["accent"])]
    assert maps(styled, "TButton", "background") == []
    assert maps(styled, "Glass.TButton", "foreground") == [
        ("pressed", P["accent"]), ("active", P["ink"]), ("disabled", P["line"])]
    assert maps(styled, "TCombobox", "fieldbackground") == [
        ("readonly", P["field"]), ("focus", P["field_focus"])]
    assert maps(styled, "Segment.TRadiobutton", "foreground") == [
        ("selected", P["ink"]), ("disabled", P["line"])]
    assert maps(styled, "Treeview.Heading", "background") == [("active", P["fill"])]
    assert maps(styled, "Invalid.TEntry", "fieldbackground") == []


@pytest.mark.parametrize("size, caption, glass", [(8, 7, 7), (10, 8, 9)])
def test_fonts_follow_the_size(root, size, caption, glass):
    style = ttk.Style(root)
    skin.install(root, style, "Inter", size)
    assert style.lookup("PlatterCaption.TLabel", "font") in (f"Inter {caption} bold",
                                                             ("Inter", caption, "bold"))
    assert style.lookup("Glass.TButton", "font") in (f"Inter {glass}", ("Inter", glass))


@pytest.mark.parametrize("theme, side", [("light", 27), ("dark", 27), ("contrast", 24)])
def test_glass_tiles_are_flat_squares_in_high_contrast(root, theme, side):
    PAL.clear()
    PAL.update(make_palette(theme, "blue"))
    setup_style(root)
    plain = skin._KEEP[root.tk][5]  # button: disabled, pressed, focus active, active, focus, plain
    assert (plain.width(), plain.height()) == (side, side)
    treefield = skin._KEEP[root.tk][-1]
    assert treefield.width() == 30


def test_pixel_factor_reaches_the_images(root):
    PX["f"] = 1.5
    setup_style(root)
    assert skin._KEEP[root.tk][-1].width() == 45
    assert ttk.Style(root).lookup("TButton", "padding") == "15 8"


def test_without_pillow_nothing_changes(root, styled, monkeypatch):
    gen, names = skin._GEN[0], element_names(root)
    layout = styled.layout("TButton")
    monkeypatch.setitem(sys.modules, "PIL", None)
    skin.install(root, styled, "Inter", 10)
    assert skin._GEN[0] == gen and element_names(root) == names
    assert styled.layout("TButton") == layout
    # The plain styles of the shared widgets stay usable.
    setup_style(root)
    assert skin._GEN[0] == gen


def test_failing_install_keeps_both_lists_and_raises(root, styled, monkeypatch):
    before = list(skin._KEEP[root.tk])
    monkeypatch.delitem(PAL, "muted")
    with pytest.raises(KeyError):
        skin.install(root, styled, "Inter", 10)
    kept = skin._KEEP[root.tk]
    assert kept[:len(before)] == before and len(kept) > len(before)
    PAL["muted"] = "#555555"
    skin.install(root, styled, "Inter", 10)
    assert not set(map(str, skin._KEEP[root.tk])) & set(map(str, before))


def test_dead_interpreters_are_forgotten_at_the_next_install(root, styled):
    other = tk.Tk()
    style = setup_style(other)
    skin.photo(30, 20, 4, "#FF0000", "#FFFFFF", master=other)
    skin.floating_styles(other, "#334455")
    t = other.tk
    assert t in skin._KEEP and skin._alive(t)
    skin._KEEP[object()] = []
    other.destroy()
    assert not skin._alive(t)
    assert style is not None
    skin.install(root, styled, "Inter", 10)
    assert t not in skin._KEEP
    assert all(k[0] is not t for k in skin._PHOTOS)
    assert all(k[0] is not t for k in skin._SURFACES)
    assert any(v == [] for v in skin._KEEP.values())


def test_builder(root):
    calls = []

    class Style:
        class tk:
            @staticmethod
            def call(*args):
                calls.append(args)

    PX["f"] = 1.25
    b = skin._Builder(root, Style)
    assert b.gen == skin._GEN[0] and b.f == 1.25
    assert [b.px(n) for n in (2.5, 8, 9.5, 10, 0)] == [3, 10, 12, 12, 1]
    a, c = Image.new("RGB", (4, 4), "red"), Image.new("RGB", (4, 4), "blue")
    name = b.element("thing", [("pressed", a), ("", c)], 3)
    assert name == "qor%d.thing" % b.gen
    args = calls[-1]
    assert args[:6] == ("ttk::style", "element", "create", name, "image",
                        [b.images[1], "pressed", b.images[0]])
    assert args[6:] == ("-border", 3, "-sticky", "nsew", "-padding", 0)
    b.element("two", [("", a), ("", c)], 1, (2, 3))
    assert calls[-1][5][0] is b.images[3] and len(b.images) == 4
    assert calls[-1][-1] == (2, 3)


@pytest.mark.parametrize("f, table", [(1.0, {0: 1, 0.5: 1, 1.5: 2, 2.5: 2, 9.5: 10}),
                                      (1.5, {1: 2, 7: 10, 9.5: 14}), (0.5, {1.5: 1, 9.5: 5})])
def test_px(root, f, table):
    PX["f"] = f
    b = skin._Builder(root, None)
    assert {n: b.px(n) for n in table} == table


def test_photo_cache(root, monkeypatch):
    skin._PHOTOS.clear()
    a = skin.photo(100.2, 30, 7.02, "#FF0000", "#FFFFFF", master=root)
    assert skin.photo(100.9, 30, 7.0, "#FF0000", "#FFFFFF", master=root) is a
    assert skin.photo(100, 30, 7.2, "#FF0000", "#FFFFFF", master=root) is not a
    assert (a.width(), a.height()) == (100, 30)


@pytest.mark.parametrize("count, left", [(401, 302), (400, 401)])
def test_photo_cache_bound(root, count, left):
    skin._PHOTOS.clear()
    for i in range(count):
        skin._PHOTOS[("old", i)] = None
    oldest = ("old", 0)
    assert skin._PHOTOS[oldest] is None
    skin.photo(12, 12, 3, "#00FF00", "#FFFFFF", master=root)
    assert len(skin._PHOTOS) == left
    assert (oldest in skin._PHOTOS) == (count == 400)
    skin._PHOTOS.clear()


def test_card_photo_scales_radius_outline_and_room(monkeypatch):
    seen = []
    monkeypatch.setattr(skin, "photo", lambda *a: seen.append(a))
    PX["f"] = 1.5
    skin.card_photo(200, 90, "#EEEEEE", "")
    assert seen == [(200, 90, 21.0, PAL["panel"], "#EEEEEE", None, 1.5, 0.1, 6.0, None)]


def test_icon_tile_photo_rounds_the_hue(root):
    path = widgets.ICON_DIR + "/mesh.png"
    a = skin.icon_tile_photo(path, 40, 0.3331, "#FFFFFF", master=root)
    assert skin.icon_tile_photo(path, 40.7, 0.3334, "#FFFFFF", master=root) is a
    assert a.width() == 40


def test_floating_styles(root, styled, monkeypatch):
    monkeypatch.setattr(skin, "_GEN", [3])
    prefix = skin.floating_styles(root, "#1E2228")
    assert prefix == "Float3x1E2228"
    kept = len(skin._KEEP[root.tk])
    assert skin.floating_styles(root, "#1E2228") == prefix
    assert len(skin._KEEP[root.tk]) == kept
    assert skin.floating_styles(root, "#1e2228") == "Float3x1e2228"
    assert styled.layout(prefix + ".TFrame")[0][0] == prefix + ".platter"
    assert elements(styled.layout(prefix + ".TMenubutton")) == [
        prefix + ".button", "Menubutton.padding", "Menubutton.label"]
    assert styled.lookup(prefix + ".TButton", "padding") in ("3", 3, (3,))
    skin._GEN[0] = 4
    assert skin.floating_styles(root, "#1E2228") == "Float4x1E2228"


def test_floating_sets_are_bounded(root, styled, monkeypatch):
    monkeypatch.setattr(skin, "_GEN", [10 ** 6])
    monkeypatch.setattr(skin, "_SURFACE_SETS", 3)
    made = [skin.floating_styles(root, c) for c in ("#000000", "#808080", "#FFFFFF")]
    names = element_names(root)
    assert skin.floating_styles(root, "#F0F0F0") == made[2]
    assert skin.floating_styles(root, "#101010") == made[0]
    assert element_names(root) == names


_RECORDED = {}


@pytest.fixture
def recorded(root, monkeypatch):
    """Installs the theme for a look and pixel factor, recording every
    element: name -> (states as {spec: Pillow image}, border, padding, sticky)."""
    real = skin._Builder.element

    def run(theme, f=1.0):
        PAL.clear()
        PAL.update(make_palette(theme, "blue"))
        if (theme, f) in _RECORDED:
            return _RECORDED[theme, f]
        out = _RECORDED[theme, f] = {}

        def element(self, name, states, border, padding=None, sticky="nsew"):
            out[name] = (dict(states), border, padding, sticky)
            return real(self, name, states, border, padding, sticky)
        monkeypatch.setattr(skin._Builder, "element", element)
        PX["f"] = f
        skin.install(root, ttk.Style(root), "Inter", 10)
        return out
    return run


@pytest.mark.parametrize("name, border, padding", [
    ("button", 11, None), ("Nav.button", 11, None), ("primary", 11, None), ("tinted", 11, None),
    ("platter", 6, (4, 3)), ("Glass", 8, None), ("Bar", 8, None), ("ViewBar", 7, None),
    ("StatusButton", 6, None), ("Workspace", 6, None), ("doctab", 7, (10, 2)),
    ("field", 9, (6, 3)), ("bgfield", 9, (6, 3)), ("invalidfield", 9, (6, 3)),
    ("pill", 13, (10, 4)), ("cpill", 13, (10, 4)), ("chevron", 0, None), ("card", 15, None),
    ("navcard", 19, 9), ("panelcard", 19, 9), ("switch", 0, None), ("Bg.radio", 0, None),
    ("segtrack", 11, 3), ("segment", 10, None), ("sktool", 9, None),
    ("Verticalthumb", (4, 6, 4, 6), None), ("Nav.Horizontalthumb", (6, 4, 6, 4), None),
    ("Verticaltrough", 1, None), ("tab", 11, None), ("client", 1, None),
    ("ptrough", (5, 3, 5, 3), None), ("pbar", (5, 3, 5, 3), None), ("knob.slider", 0, None),
    ("treefield", 11, 4)])
def test_element_borders_and_paddings(recorded, name, border, padding):
    elements_ = recorded("light")
    assert elements_[name][1:3] == (border, padding)
    assert list(elements_[name][0])[-1] == ""


def test_state_orders(recorded):
    e = recorded("dark")
    assert list(e["button"][0]) == ["disabled", "pressed", "focus active", "active", "focus", ""]
    assert list(e["Glass"][0]) == ["disabled", "pressed", "selected", "active", ""]
    assert list(e["field"][0]) == ["disabled", "invalid", "focus", ""]
    assert list(e["switch"][0]) == ["disabled selected", "disabled", "selected", ""]
    assert list(e["tab"][0]) == ["selected", "active", ""]
    assert e["switch"][3] == "" and e["knob.slider"][3] == ""


def test_scale_knob_follows_the_value(root, styled):
    # Tk moves only the element whose name ends in "slider".
    knob = [e for e in elements(styled.layout("Horizontal.TScale")) if "knob" in e]
    assert len(knob) == 1 and knob[0].endswith(".slider")
    var = tk.DoubleVar(root, 0.75)
    s = ttk.Scale(root, orient="horizontal", from_=0.0, to=1.0, variable=var, length=200)
    s.pack()
    root.update()
    box = root.tk.call(s._w, "identify", "element", int(s.coords()[0]), int(s.coords()[1]))
    s.destroy()
    assert str(box).endswith(".slider")


def edge_pixel(img):
    return img.getpixel((img.width // 2, 0))


def close(a, b, tol=24):
    return all(abs(x - y) <= tol for x, y in zip(a, b))


@pytest.mark.parametrize("theme", ["light", "dark", "contrast"])
def test_hover_tiles_show_only_under_the_pointer(recorded, theme):
    e = recorded(theme)
    chrome = tuple(int(PAL["chrome"][i:i + 2], 16) for i in (1, 3, 5))
    ink = tuple(int(PAL["ink"][i:i + 2], 16) for i in (1, 3, 5))
    plain = e["Bar"][0][""]
    assert plain.size == (24, 24)
    if theme == "contrast":
        assert close(edge_pixel(plain), ink) and plain.getpixel((12, 12)) == chrome
    else:
        assert set(plain.getdata()) == {chrome}
    assert e["Bar"][0]["active"].getpixel((12, 12)) != chrome


@pytest.mark.parametrize("theme, side, outlined", [("light", 27, False), ("contrast", 24, True)])
def test_pressed_button_tile(recorded, theme, side, outlined):
    e = recorded(theme)
    pressed = e["button"][0]["pressed"]
    assert pressed.size == (side, side)
    acc = tuple(int(PAL["accent"][i:i + 2], 16) for i in (1, 3, 5))
    soft = tuple(int(PAL["accent_soft"][i:i + 2], 16) for i in (1, 3, 5))
    assert pressed.getpixel((side // 2, side // 2)) == soft
    assert close(edge_pixel(pressed), acc) is outlined


def test_sizes_follow_the_pixel_factor(recorded):
    e = recorded("light", 1.5)
    assert e["button"][1] == 15 and e["Glass"][1] == 11    # px(7) at 1.5: 10.5 -> 10
    assert e["button"][0][""].size == (40, 40)       # px(27) at 1.5: 40.5 -> 40
    assert e["segtrack"][0][""].size == (45, 45)
    assert e["switch"][0][""].size == (51 + 12, 30)  # px(34) + px(8) by px(20)
    assert e["radio"][0][""].size == (26 + 12, 26)
