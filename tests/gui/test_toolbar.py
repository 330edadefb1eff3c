"""The ribbon controls: brand colours, rounded rectangles, the rainbow line,
tool group tabs, platters, group menus, compact form, pressed state and the
segmented control."""

import math
import tkinter as tk

import pytest

from qorvane.gui import widgets
from qorvane.gui.toolbar import (RainbowLine, Segmented, ToolGroup, _brand_rgb, hue_colour,
                                 layout_names, rainbow, round_rect)

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture(autouse=True)
def palette():
    widgets.PAL.clear()
    widgets.PAL.update(widgets.make_palette("light"))


class NoIcons:
    def __init__(self):
        self.asked = []

    def get(self, name, big=False, ribbon=False):
        self.asked.append((name, big, ribbon))
        return None


@pytest.mark.parametrize("t, rgb", [
    (0.0, (150.0, 82.0, 40.0)), (0.07, (173.0, 89.0, 35.0)), (0.14, (196.0, 96.0, 30.0)),
    (-3.0, (150.0, 82.0, 40.0)), (7.0, (146.0, 56.0, 247.0)), (math.nan, (146, 56, 247)),
])
def test_brand_ramp(t, rgb):
    assert _brand_rgb(t) == pytest.approx(rgb)


@pytest.mark.parametrize("call, colour", [
    (lambda: rainbow(0), "#D17237"), (lambda: rainbow(0.5), "#FF5768"),
    (lambda: rainbow(0, 1, 1), "#D5631D"), (lambda: hue_colour(0, 0, 0.5), "#7F7F7F"),
    (lambda: hue_colour(0.085, 1, 1), "#FF8200"), (lambda: hue_colour(1, 1, 1), "#FF0000"),
])
def test_colours(call, colour):
    assert call() == colour


@pytest.mark.parametrize("box, r, corner", [
    ((0, 0, 100, 40), 50, 20), ((0, 0, 100, 40), -5, 0), ((10, 10, 60, 60), 8, 8),
])
def test_round_rect_clamps_radius(root, box, r, corner):
    c = tk.Canvas(root)
    i = round_rect(c, *box, r, fill="#123456", tags=("card",))
    x0, y0 = box[:2]
    assert c.type(i) == "polygon"
    assert c.coords(i)[:2] == [x0 + corner, y0]
    assert c.itemcget(i, "fill") == "#123456" and "card" in c.gettags(i)
    with pytest.raises(TypeError):
        round_rect(c, 0, 0, 10, 10, 2, smooth=False)
    c.destroy()


def test_rainbow_line(root):
    line = RainbowLine(root, height=5)
    line.place(x=0, y=0, width=800)
    root.update()
    line.draw()
    items = line.find_all()
    assert len(items) == 1 and line.coords(items[0]) == [0, 0, 801, 5]
    assert line.itemcget(items[0], "fill") == widgets.PAL["accent"].lower() or \
        line.itemcget(items[0], "fill").upper() == widgets.PAL["accent"].upper()
    line.destroy()


def _ribbon(root, style="Glass"):
    g = ToolGroup(root, NoIcons(), style=style)
    g.pack()
    return g


def _platters(g, tab=None):
    return [w for t, w, _ in g._parts if (tab is None or t == tab)
            and str(w.cget("style")) == "Platter.TFrame"]


def _rules(g):
    return [w for _, w, _ in g._parts if str(w.cget("style")) == "RibbonRule.TFrame"]


def test_platters_rules_and_tabs(root):
    g = _ribbon(root)
    g.tab("A")
    g.group("Make")
    g.button("a", "A", "x", lambda: None)
    g.group("Edit")
    g.button("b", "B", "x", lambda: None)
    assert len(_platters(g, "A")) == 2 and len(_rules(g)) == 1
    g.tab("C")
    g.button("c", "C", "x", lambda: None)
    assert len(_rules(g)) == 1 and g.tab_names == ["A", "C"] and g.shown_tab == "A"
    g.tab("A")
    assert g.tab_names == ["A", "C"]
    g.show_tab("nope")
    assert g.shown_tab == "A"
    root.update()
    shown = [w for _, w, _ in g._parts if w.winfo_ismapped()]
    assert all(t == "A" for t, w, _ in g._parts if w in shown) and len(shown) == 3
    g.show_tab("C")
    root.update()
    assert [t for t, w, _ in g._parts if w.winfo_ismapped()] == ["C"]
    captions = [c.cget("text") for c in g._captions]
    assert captions == ["MAKE \u25be", "EDIT \u25be"]
    g.destroy()


def test_flat_style_has_no_parts(root):
    g = _ribbon(root, style="Flat")
    g.tab("A")
    g.button("a", "A", "x", lambda: None)
    assert g.host() is g and g._parts == []
    n = len(g.winfo_children())
    g.separator()
    assert len(g.winfo_children()) == n + 1
    g.destroy()


def test_group_menu_entries(root, monkeypatch):
    g = _ribbon(root)
    g.group("Tools")
    g.button("A", "A", "nothing", lambda: None)
    d = g.menu("D", "D", "nothing", [("d1", "d1", "x", lambda: None),
                                     ("d2", "d2", "x", lambda: None)])
    g.button("B", "B", "nothing", lambda: None)
    posted = []
    monkeypatch.setattr(tk.Menu, "tk_popup", lambda self, x, y, entry="": posted.append(self))
    g._group_menu(g._group, g._captions[0])
    m = posted[0]
    rows = []
    for i in range(m.index("end") + 1):
        kind = m.type(i)
        rows.append("---" if kind == "separator" else
                    (m.entrycget(i, "label"), str(m.entrycget(i, "state"))))
    assert rows == [("  A", "normal"), ("  B", "normal"), "---", ("D", "disabled"),
                    ("  d1", "normal"), ("  d2", "normal")]
    assert g.owner == {"A": "A", "d1": "D", "d2": "D", "B": "B"}
    assert set(g.widgets) == {"A", "D", "B"} and d.cget("text") == "D \u25be"
    assert [(e.name, e.location) for e in g.entries] == [("A", ""), ("d1", "D"), ("d2", "D"),
                                                         ("B", "")]
    g.destroy()


class OneIcon:
    """Serves an icon only for the name "shown"."""
    def __init__(self, root):
        self.image = tk.PhotoImage(master=root, width=20, height=16)

    def get(self, name, big=False, ribbon=False):
        return self.image if name == "shown" else None


def _row_sizes(m):
    sizes = []
    for i in range(m.index("end") + 1):
        if m.type(i) == "command" and str(m.entrycget(i, "state")) == "normal":
            image = str(m.entrycget(i, "image"))
            sizes.append((int(m.tk.call("image", "width", image)),
                          int(m.tk.call("image", "height", image))) if image else None)
    return sizes


@pytest.mark.parametrize("icons, sizes", [
    (("shown", "none", "none"), [(20, 16)] * 3),
    (("none", "none", "none"), [None] * 3),
])
def test_menu_labels_line_up(root, monkeypatch, icons, sizes):
    # a row without an icon keeps the icon's room when another row has one
    g = ToolGroup(root, OneIcon(root))
    g.pack()
    g.group("Tools")
    mb = g.menu("R", "R", "shown", [("r%d" % i, "r%d" % i, icon, lambda: None)
                                    for i, icon in enumerate(icons)])
    assert _row_sizes(root.nametowidget(mb.cget("menu"))) == sizes
    posted = []
    monkeypatch.setattr(tk.Menu, "tk_popup", lambda self, x, y, entry="": posted.append(self))
    g._group_menu(g._group, g._captions[0])
    assert _row_sizes(posted[0]) == sizes
    g.destroy()


def test_compact_and_press(root):
    # a window of the ribbon's own takes the size the ribbon asks for, so that both
    # captions have room at any screen resolution
    top = tk.Toplevel(root)
    g = _ribbon(top)
    g.group("One")
    g.button("a", "A", "x", lambda: None)
    g.menu("m", "M", "x", [("m1", "M1", "x", lambda: None)])
    g.set_compact(True)
    root.update()
    assert all(str(w.cget("compound")) == "image" for w in g.widgets.values())
    assert not any(c.winfo_ismapped() for c in g._captions)
    g.group("Two")
    g.button("b", "B", "x", lambda: None)
    assert str(g.widgets["b"].cget("compound")) == "image"
    g.set_compact(False)
    root.update()
    assert all(c.winfo_ismapped() for c in g._captions) and len(g._captions) == 2
    g.press("m1")
    assert [k for k, w in g.widgets.items() if w.instate(["pressed"])] == ["m"]
    g.press("a")
    assert [k for k, w in g.widgets.items() if w.instate(["pressed"])] == ["a"]
    for name in (None, "", "unknown"):
        g.press(name)
        assert not any(w.instate(["pressed"]) for w in g.widgets.values())
    g.set_compact(True)
    g.clear()
    assert g.compact and g.widgets == {} and g.tab_names == []
    top.destroy()


@pytest.mark.parametrize("layout, names", [
    ([], []),
    (["|tab", "a", ("Menu", ["b", "c"]), "|group", ["x"], "d"], ["a", "b", "c", ["x"], "d"]),
])
def test_layout_names(layout, names):
    assert layout_names(layout) == names


def test_segmented(root):
    s = Segmented(root, NoIcons())
    s.pack(fill="x")
    calls = []
    s.set([("model", "Model", "m"), ("drawing", "Drawing", "d")], "drawing")
    s.on_change = calls.append
    root.update()
    assert set(s.buttons) == {"model", "drawing"} and s.var.get() == "drawing"
    a, b = s.buttons["model"], s.buttons["drawing"]
    assert a.grid_info()["padx"] in (0, "0") and tuple(b.grid_info()["padx"]) == (1, 0)
    assert abs(a.winfo_width() - b.winfo_width()) <= 1
    a.invoke()
    assert calls == ["model"] and s.var.get() == "model"
    s.choose("drawing")
    assert calls == ["model"] and s.var.get() == "drawing"
    s.set(None)
    assert s.buttons == {} and s.winfo_children() == [] and s.var.get() == "drawing"
    with pytest.raises(ValueError):
        s.set([("a", "A")])
    s.destroy()
