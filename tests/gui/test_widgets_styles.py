import sys
import tkinter as tk
import tkinter.font as tkfont
import types

import pytest

from qorvane.gui import widgets
from qorvane.gui.widgets import PAL, PX, base_size, make_palette, setup_style

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(autouse=True)
def _plain_styles(monkeypatch):
    """These tests look at the plain styles, the ones in force without the
    image theme."""
    import qorvane.gui.skin
    monkeypatch.setattr(qorvane.gui.skin, "install", lambda *args: None)


class K(str):
    """A palette key in the tables below."""


def expect(value, fonts):
    if isinstance(value, K):
        value = PAL[value]
    elif isinstance(value, str) and value.startswith("font:"):
        value = fonts[value[5:]]
    return tuple(str(v) for v in value) if isinstance(value, tuple) else (str(value),)


def norm(root, value):
    if isinstance(value, str):
        return tuple(str(v) for v in root.tk.splitlist(value))
    return (str(value),)


def font_table(root, size):
    fam = tkfont.nametofont("TkDefaultFont", root=root).actual("family")
    fixed = tkfont.nametofont("TkFixedFont", root=root).actual("family")
    s1, s2 = max(size - 1, 7), max(size - 2, 7)
    return {"heading": (fam, size + 5, "bold"), "bold": (fam, size, "bold"), "small": (fam, s1),
            "small_bold": (fam, s1, "bold"), "tiny": (fam, s2), "tiny_bold": (fam, s2, "bold"),
            "prompt_bold": (fam, size + 3, "bold"), "title_bold": (fam, size + 1, "bold"),
            "fixed_small": (fixed, s1)}


bg, panel, ink, muted, line, accent = K("bg"), K("panel"), K("ink"), K("muted"), K("line"), K("accent")
soft, chrome, nav, sel = K("accent_soft"), K("chrome"), K("nav"), K("sel")

CONFIGURED = [
    # the root style
    (".", {"background": bg, "foreground": ink, "fieldbackground": panel, "bordercolor": line,
           "lightcolor": panel, "darkcolor": line, "troughcolor": bg, "focuscolor": accent,
           "selectbackground": accent, "selectforeground": K("on_accent"), "insertcolor": ink}),
    # panels and widget classes
    ("TFrame", {"background": bg}),
    ("Panel.TFrame", {"background": panel}),
    ("TLabel", {"background": bg, "foreground": ink}),
    ("Panel.TLabel", {"background": panel, "foreground": ink}),
    ("Heading.TLabel", {"background": panel, "foreground": ink, "font": "font:heading"}),
    ("Sub.TLabel", {"background": panel, "foreground": ink, "font": "font:bold"}),
    ("Muted.TLabel", {"background": panel, "foreground": muted, "font": "font:small"}),
    ("Status.TLabel", {"background": chrome, "foreground": muted, "font": "font:small"}),
    ("Bad.TLabel", {"background": panel, "foreground": K("bad")}),
    ("Ok.TLabel", {"background": panel, "foreground": K("ok")}),
    ("TCheckbutton", {"background": panel, "foreground": ink, "indicatorbackground": panel,
                      "indicatorforeground": ink, "upperbordercolor": muted,
                      "lowerbordercolor": muted}),
    ("TRadiobutton", {"background": panel, "foreground": ink, "indicatorbackground": panel,
                      "indicatorforeground": ink, "upperbordercolor": muted,
                      "lowerbordercolor": muted}),
    ("Bg.TCheckbutton", {"background": bg, "foreground": ink, "indicatorbackground": panel}),
    ("TLabelframe", {"background": panel, "bordercolor": line}),
    ("TLabelframe.Label", {"background": panel, "foreground": muted, "font": "font:bold"}),
    ("TEntry", {"fieldbackground": panel, "foreground": ink}),
    ("TCombobox", {"fieldbackground": panel, "foreground": ink, "arrowcolor": ink}),
    ("Invalid.TEntry", {"fieldbackground": K("invalid")}),
    ("Treeview", {"background": panel, "fieldbackground": panel, "foreground": ink, "rowheight": 24}),
    ("Treeview.Heading", {"font": "font:bold", "background": bg, "foreground": ink}),
    ("TNotebook", {"background": bg, "borderwidth": 0}),
    ("TNotebook.Tab", {"padding": (12, 4), "background": bg, "foreground": ink}),
    ("Horizontal.TProgressbar", {"background": accent, "troughcolor": bg}),
    ("TScrollbar", {"background": line, "troughcolor": panel, "arrowcolor": muted,
                    "bordercolor": panel, "lightcolor": line, "darkcolor": line, "arrowsize": 11}),
    ("TPanedwindow", {"background": bg}),
    ("TSeparator", {"background": line}),
    ("TScale", {"background": panel, "troughcolor": bg}),
    # buttons and tools
    ("TButton", {"padding": (8, 4), "background": panel, "foreground": ink}),
    ("Tool.TButton", {"padding": (6, 3), "background": bg, "foreground": ink, "width": -6,
                      "borderwidth": 0, "relief": "flat", "font": "font:small"}),
    ("Top.TFrame", {"background": bg}),
    ("Quick.TButton", {"padding": (4, 3), "background": bg, "foreground": ink, "borderwidth": 0,
                       "relief": "flat"}),
    ("StatusButton.TButton", {"padding": (6, 0), "background": bg, "foreground": muted,
                              "borderwidth": 0, "relief": "flat", "font": "font:small"}),
    ("Primary.TButton", {"padding": (14, 6), "background": accent, "foreground": K("on_accent"),
                         "font": "font:bold"}),
    ("TMenubutton", {"background": panel, "foreground": ink}),
    ("ViewBar.TFrame", {"background": panel, "relief": "flat"}),
    ("ViewBar.TButton", {"padding": 2, "background": panel, "borderwidth": 0, "relief": "flat"}),
    ("ViewBar.TMenubutton", {"padding": 2, "background": panel, "borderwidth": 0, "relief": "flat",
                             "arrowsize": 0}),
    ("SketchTool.TRadiobutton", {"padding": (8, 5), "background": panel, "foreground": ink,
                                 "indicatorsize": 0, "borderwidth": 1, "relief": "flat",
                                 "anchor": "w"}),
    # chrome and ribbon
    ("Chrome.TFrame", {"background": chrome}),
    ("Chrome.TLabel", {"background": chrome, "foreground": ink}),
    ("ChromeHead.TLabel", {"background": chrome, "foreground": muted, "font": "font:small_bold"}),
    ("Cmd.TFrame", {"background": panel}),
    ("CmdPrompt.TLabel", {"background": panel, "foreground": accent, "font": "font:prompt_bold"}),
    ("Cmd.TEntry", {"fieldbackground": K("field"), "padding": (4, 2)}),
    ("Aid.TButton", {"background": chrome, "foreground": muted, "font": "font:tiny_bold",
                     "padding": (6, 1), "borderwidth": 0, "relief": "flat"}),
    ("AidOn.TButton", {"background": soft, "foreground": accent, "font": "font:tiny_bold",
                       "padding": (6, 1), "borderwidth": 0, "relief": "flat"}),
    ("Palette.TButton", {"background": nav, "padding": (2, 2), "borderwidth": 0, "relief": "flat"}),
    ("PaletteHead.TLabel", {"background": nav, "foreground": ink, "font": "font:small_bold"}),
    ("PaletteHint.TLabel", {"background": nav, "foreground": muted, "font": "font:tiny"}),
    ("Coords.TLabel", {"background": chrome, "foreground": muted, "font": "font:fixed_small"}),
    ("Title.TLabel", {"background": chrome, "foreground": ink, "font": "font:title_bold"}),
    ("DocTab.TFrame", {"background": panel}),
    ("DocTitle.TLabel", {"background": panel, "foreground": ink, "font": "font:bold"}),
    ("DocSub.TLabel", {"background": panel, "foreground": muted, "font": "font:small"}),
    ("RibbonTab.TLabel", {"background": chrome, "foreground": muted, "font": "font:small_bold",
                          "padding": (10, 3, 10, 1)}),
    ("RibbonTabOn.TLabel", {"background": chrome, "foreground": accent, "font": "font:small_bold",
                            "padding": (10, 3, 10, 1)}),
    ("TabLine.TFrame", {"background": accent}),
    ("Workspace.TMenubutton", {"background": chrome, "foreground": ink, "font": "font:small_bold",
                               "borderwidth": 0, "relief": "flat", "padding": (10, 2, 10, 2),
                               "anchor": "center", "justify": "center"}),
    ("Subtitle.TLabel", {"background": chrome, "foreground": muted, "font": "font:small"}),
    ("Bar.TButton", {"background": chrome, "foreground": muted, "font": "font:small",
                     "padding": (5, 2, 5, 1), "borderwidth": 0, "relief": "flat",
                     "anchor": "center", "justify": "center", "width": -4}),
    ("Bar.TMenubutton", {"background": chrome, "foreground": muted, "font": "font:small",
                         "padding": (5, 2, 5, 1), "borderwidth": 0, "relief": "flat",
                         "anchor": "center", "justify": "center", "width": -4, "arrowsize": 0}),
    ("Chrome.TSeparator", {"background": line}),
    # navigator
    ("Nav.TFrame", {"background": nav}),
    ("Nav.TLabel", {"background": nav, "foreground": ink}),
    ("NavHead.TLabel", {"background": nav, "foreground": muted, "font": "font:small_bold"}),
    ("NavMuted.TLabel", {"background": nav, "foreground": muted, "font": "font:small"}),
    ("Nav.Bad.TLabel", {"background": nav, "foreground": K("bad"), "font": "font:small"}),
    ("NavFold.TButton", {"background": nav, "padding": (2, 2), "borderwidth": 0, "relief": "flat"}),
    ("PanelFold.TButton", {"background": panel, "padding": (2, 2), "borderwidth": 0,
                           "relief": "flat"}),
    ("Nav.TButton", {"background": nav, "foreground": ink, "padding": (6, 2)}),
    ("Segment.TRadiobutton", {"background": nav, "foreground": muted, "font": "font:small",
                              "padding": (6, 3), "indicatorsize": 0, "borderwidth": 0,
                              "anchor": "center", "justify": "center"}),
    ("Search.TEntry", {"foreground": ink, "fieldbackground": sel, "bordercolor": nav,
                       "lightcolor": nav, "darkcolor": nav, "padding": (6, 3)}),
    ("Nav.Treeview", {"background": nav, "foreground": ink, "fieldbackground": nav,
                      "borderwidth": 0, "rowheight": 27}),
]

BAR_MAP = {"background": [("pressed", soft), ("active", sel), ("disabled", chrome)],
           "foreground": [("pressed", accent), ("active", ink), ("disabled", line)]}
CHECK_MAP = {"background": [("active", panel)],
             "indicatorbackground": [("pressed", soft), ("disabled", bg)],
             "indicatorforeground": [("disabled", muted), ("selected", accent)]}
MAPPED = [
    ("TCheckbutton", CHECK_MAP),
    ("TRadiobutton", CHECK_MAP),
    ("TCombobox", {"fieldbackground": [("readonly", panel)], "foreground": [("readonly", ink)],
                   "selectbackground": [("readonly", panel)], "selectforeground": [("readonly", ink)]}),
    ("Treeview", {"background": [("selected", soft)], "foreground": [("selected", ink)]}),
    ("TNotebook.Tab", {"background": [("selected", panel)]}),
    ("TButton", {"background": [("active", soft), ("disabled", bg)], "foreground": [("disabled", muted)]}),
    ("Tool.TButton", {"background": [("active", soft), ("disabled", bg)],
                      "foreground": [("disabled", line)]}),
    ("Quick.TButton", {"background": [("pressed", soft), ("active", soft), ("disabled", bg)]}),
    ("StatusButton.TButton", {"background": [("active", soft)], "foreground": [("active", ink)]}),
    ("Primary.TButton", {"background": [("active", K("accent_active")), ("disabled", line)],
                         "foreground": [("disabled", panel)]}),
    ("ViewBar.TButton", {"background": [("active", soft)]}),
    ("ViewBar.TMenubutton", {"background": [("active", soft)]}),
    ("SketchTool.TRadiobutton", {"background": [("selected", soft), ("active", bg)],
                                 "relief": [("selected", "sunken")]}),
    ("Aid.TButton", {"background": [("active", sel)]}),
    ("AidOn.TButton", {"background": [("active", soft)]}),
    ("Palette.TButton", {"background": [("pressed", soft), ("active", sel)]}),
    ("Workspace.TMenubutton", {"background": [("active", sel)]}),
    ("Bar.TButton", BAR_MAP),
    ("Bar.TMenubutton", BAR_MAP),
    ("NavFold.TButton", {"background": [("pressed", sel), ("active", sel)]}),
    ("PanelFold.TButton", {"background": [("pressed", sel), ("active", sel)]}),
    ("Nav.TButton", {"background": [("active", sel)]}),
    ("Segment.TRadiobutton", {"background": [("selected", sel), ("active", panel)],
                              "foreground": [("selected", ink), ("disabled", line)]}),
    ("Nav.Treeview", {"background": [("selected", soft)], "foreground": [("selected", ink)]}),
]


@pytest.fixture
def styled(root):
    PX["f"] = 1.0
    PAL.clear()
    PAL.update(make_palette("light", "teal"))
    return setup_style(root, 1.0, "")


@pytest.mark.parametrize("name, options", CONFIGURED, ids=[c[0] for c in CONFIGURED])
def test_configured(root, styled, name, options):
    fonts = font_table(root, 10)
    # The root style's own values (the theme maps some of them by state).
    read = (lambda o: styled.configure(name, o)) if name == "." else (lambda o: styled.lookup(name, o))
    got = {o: norm(root, read(o)) for o in options}
    assert got == {o: expect(v, fonts) for o, v in options.items()}


@pytest.mark.parametrize("name, maps", MAPPED, ids=[m[0] for m in MAPPED])
def test_state_maps(root, styled, name, maps):
    got = {o: [(" ".join(map(str, s[:-1])), str(s[-1])) for s in styled.map(name, o)] for o in maps}
    want = {o: [(state, PAL[v] if isinstance(v, K) else v) for state, v in pairs]
            for o, pairs in maps.items()}
    assert got == want


def test_layouts(styled):
    def chain(layout):
        names = []
        while layout:
            (element, opts), = layout
            assert opts["sticky"] == "nswe"
            names.append(element)
            layout = opts.get("children")
        return names

    assert chain(styled.layout("Bar.TMenubutton")) == [
        "Menubutton.border", "Menubutton.focus", "Menubutton.padding", "Menubutton.label"]
    assert styled.layout("Segment.TRadiobutton") == styled.layout("Toolbutton")
    assert styled.layout("SketchTool.TRadiobutton") == styled.layout("Toolbutton")
    assert styled.layout("Nav.Treeview") == [("Treeview.treearea", {"sticky": "nswe"})]
    assert styled.theme_use() == "clam"


def test_option_database_and_root_background(root, styled):
    assert root.cget("background") == PAL["bg"]
    cb = widgets.ttk.Combobox(root, values=["a", "b"])
    try:
        popdown = root.tk.call("ttk::combobox::PopdownWindow", cb)
        assert [str(root.tk.call(str(popdown) + ".f.l", "cget", "-" + o)) for o in ("background", "foreground", "selectbackground",
                                     "selectforeground")] == [
            PAL["panel"], PAL["ink"], PAL["accent"], PAL["on_accent"]]
    finally:
        cb.destroy()


@pytest.mark.parametrize("platform, scale, size", [
    ("darwin", 1.0, 13), ("linux", 1.0, 10), ("win32", 1.0, 10),
    ("darwin", 0.5, 8), ("linux", 0.5, 8),
    ("darwin", 1.25, 16), ("linux", 1.25, 12),
    ("darwin", 1.5, 20), ("linux", 1.5, 15),
])
def test_base_size(monkeypatch, platform, scale, size):
    monkeypatch.setattr(sys, "platform", platform)
    assert base_size(scale) == size


@pytest.mark.parametrize("platform, factor, tree, nav_tree", [
    ("linux", 1.0, 24, 27), ("darwin", 1.25, 39, 43), ("linux", 1.3, 31, 35),
    ("linux", 1.25, 30, 33), ("darwin", 1.0, 31, 35),
])
def test_row_heights(monkeypatch, root, platform, factor, tree, nav_tree):
    monkeypatch.setattr(sys, "platform", platform)
    PX["f"] = factor
    style = setup_style(root)
    assert (style.lookup("Treeview", "rowheight"), style.lookup("Nav.Treeview", "rowheight")) == (
        tree, nav_tree)


@pytest.mark.parametrize("scale, size", [(1.0, 10), (0.8, 8)])
def test_font_sizes(root, scale, size):
    style = setup_style(root, scale)
    fonts = font_table(root, size)
    for name, font in (("Muted.TLabel", "small"), ("ChromeHead.TLabel", "small_bold"),
                       ("PaletteHint.TLabel", "tiny"), ("Aid.TButton", "tiny_bold"),
                       ("Coords.TLabel", "fixed_small"), ("CmdPrompt.TLabel", "prompt_bold"),
                       ("Title.TLabel", "title_bold"), ("Heading.TLabel", "heading")):
        assert norm(root, style.lookup(name, "font")) == expect("font:" + font, fonts)
    assert tkfont.nametofont("TkDefaultFont", root=root).actual("size") == size
    assert [s[1] for s in (fonts["small"], fonts["tiny"], fonts["small_bold"],
                           fonts["tiny_bold"], fonts["fixed_small"])] == (
        [9, 8, 9, 8, 9] if size == 10 else [7] * 5)


def test_coordinates_are_fixed_width(root):
    style = setup_style(root)
    font = tkfont.Font(root=root, font=style.lookup("Coords.TLabel", "font"))
    assert font.metrics("fixed") == 1


def test_family_is_given_and_given_back(root):
    names = ("TkDefaultFont", "TkTextFont", "TkMenuFont", "TkHeadingFont", "TkCaptionFont",
             "TkTooltipFont")
    setup_style(root)
    before = {n: tkfont.nametofont(n, root=root).actual("family") for n in names}
    other = next(f for f in ("DejaVu Serif", "Osifont", "Inter", "DejaVu Sans Mono")
                 if f in tkfont.families(root) and f not in before.values())
    style = setup_style(root, 1.0, other)
    assert {tkfont.nametofont(n, root=root).actual("family") for n in names} == {other}
    assert norm(root, style.lookup("Sub.TLabel", "font")) == (other, "10", "bold")
    setup_style(root, 1.0, "")
    assert {n: tkfont.nametofont(n, root=root).actual("family") for n in names} == before
    assert tkfont.nametofont("TkFixedFont", root=root).actual("family") not in (other,)


def snapshot(root, style):
    out = {}
    for name, options in CONFIGURED:
        for o in options:
            out[name, o] = style.lookup(name, o)
    for name, maps in MAPPED:
        for o in maps:
            out[name, "map", o] = style.map(name, o)
    return out


def test_two_calls_leave_what_one_call_leaves(root):
    once = snapshot(root, setup_style(root))
    assert snapshot(root, setup_style(root)) == once


def test_palette_change_restyles_in_place(root):
    lab = widgets.ttk.Label(root, text="x", style="Panel.TLabel")
    style = setup_style(root)
    PAL.clear()
    PAL.update(make_palette("contrast", "red"))
    style = setup_style(root)
    assert style.lookup(lab.cget("style"), "background") == "#FFFFFF"
    assert style.lookup("TEntry", "fieldbackground") == "#FFFFFF"
    lab.destroy()


def test_palette_without_chrome_nav_and_sel(root):
    for key in ("chrome", "nav", "sel"):
        del PAL[key]
    style = setup_style(root)
    assert style.lookup("Chrome.TFrame", "background") == PAL["bg"]
    assert style.lookup("Status.TLabel", "background") == PAL["bg"]
    assert style.lookup("Nav.TFrame", "background") == PAL["bg"]
    assert style.lookup("Search.TEntry", "fieldbackground") == PAL["panel"]
    assert style.map("Bar.TButton", "background")[1][-1] == PAL["accent_soft"]


@pytest.fixture
def skin(monkeypatch):
    module = types.ModuleType("qorvane.gui.skin")
    module.calls = []
    module.error = None

    def install(*args):
        module.calls.append(args)
        if module.error is not None:
            raise module.error

    module.install = install
    monkeypatch.setitem(sys.modules, "qorvane.gui.skin", module)
    import qorvane.gui
    monkeypatch.setattr(qorvane.gui, "skin", module, raising=False)
    return module


def test_theme_painter_is_called_last(root, skin):
    style = setup_style(root, 1.25)
    fam = tkfont.nametofont("TkDefaultFont", root=root).actual("family")
    assert skin.calls == [(root, style, fam, 12)]
    skin.error = tk.TclError("image failed")
    assert setup_style(root) is not None
    skin.error = RuntimeError("painter broke")
    with pytest.raises(RuntimeError):
        setup_style(root)
