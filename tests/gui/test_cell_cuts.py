"""Cut tree cells (``CellTip``) and column widths (``column_needs``) on a long list:
the cuts are those of the longest start that fits, and a list of many rows is not
measured again, cell by cell, for every layout pass of its window (each measure
takes most of a millisecond: the Loads step of a part with 187 boundaries froze
the window for over a second)."""

import tkinter as tk
from tkinter import font as tkfont
from tkinter import ttk

import pytest

from qorvane.gui import widgets
from qorvane.gui.widgets import CellTip, column_needs


@pytest.fixture
def root():
    try:
        r = tk.Tk()
    except tk.TclError:
        pytest.skip("no display")
    yield r
    r.destroy()


@pytest.fixture
def measures(monkeypatch):
    """The number of font measures made (a list of one count)."""
    count = [0]
    real = tkfont.Font.measure

    def measure(self, *args, **kw):
        count[0] += 1
        return real(self, *args, **kw)

    monkeypatch.setattr(tkfont.Font, "measure", measure)
    monkeypatch.setattr(widgets, "_WIDTHS", {})
    return count


def longest_start(text, room, font):
    """The cut by its definition: the whole text, else the longest start with "…"
    after it that fits (the empty start when none does)."""
    if font.measure(text) <= room:
        return text
    for k in range(len(text) - 1, 0, -1):
        cut = text[:k].rstrip() + "\u2026"
        if font.measure(cut) <= room:
            return cut
    return "\u2026"


TEXTS = ["Free (no condition)", "Force: Fx 0, Fy -1000 N", "Convection: h 25 W/(m²·K), T∞ 20 °C",
         "a   b      c", "WWWWWWWWWWiiiiiiiiii", "x"]


@pytest.mark.parametrize("room", [0, 5, 30, 61, 100, 140, 400])
def test_a_cut_is_the_longest_start_that_fits(root, room):
    font = tkfont.Font(root, font="TkDefaultFont")
    face = widgets._face(font, root)
    for text in TEXTS:
        assert widgets._elided(text, room, font, face) == longest_start(text, room, font), text


def _long_tree(root, rows=150):
    tree = ttk.Treeview(root, columns=("cond",), show="tree headings", height=10)
    tree.column("#0", width=90, stretch=False)
    tree.column("cond", width=100, stretch=True)
    tip = CellTip(tree)
    for i in range(rows):
        tree.insert("", "end", iid="b%d" % i, text="boundary_%d" % i)
        tip.set("b%d" % i, "cond", TEXTS[i % 3])
    return tree, tip


def _shown_ok(tree, tip):
    font = tip._font()
    room = int(tree.column("cond", "width")) - widgets.px(8)
    for (item, column), text in tip.texts.items():
        assert tree.set(item, column) == longest_start(text, room, font), item


def test_layout_passes_of_a_long_list_measure_no_cell_again(root, measures):
    tree, tip = _long_tree(root)
    tree.pack(fill="x")
    root.geometry("260x300")
    root.update()
    _shown_ok(tree, tip)
    # the window laid out again at the same size: nothing is measured
    measures[0] = 0
    for _ in range(4):
        tree.event_generate("<Configure>")
    root.update()
    assert measures[0] == 0
    # a new width: the three texts are cut anew, not the 150 cells one by one
    root.geometry("330x300")
    root.update()
    assert 0 < measures[0] <= 40
    _shown_ok(tree, tip)


def test_a_cell_set_again_shows_its_new_text(root):
    tree, tip = _long_tree(root, rows=3)
    tree.pack(fill="x")
    root.update()
    tip.set("b0", "cond", "Fixed support")
    assert tree.set("b0", "cond") == "Fixed support"
    # a row made again under its name shows the text it is given, not the old one
    tree.delete("b1")
    tree.insert("", "end", iid="b1", text="boundary_1")
    tip.set("b1", "cond", TEXTS[1])
    root.update()
    _shown_ok(tree, tip)


def test_column_needs_measures_each_text_once(root, measures):
    tree, _tip = _long_tree(root)
    tree.pack(fill="x")
    root.update()
    font = tkfont.Font(root, font=ttk.Style(tree).lookup("Treeview", "font") or "TkDefaultFont")
    widest = max(font.measure(str(tree.set(i, "cond"))) for i in tree.get_children())
    measures[0] = 0
    need = column_needs(tree)
    # 150 names and the cuts of three texts
    assert measures[0] <= 150 + 3 + 1
    assert need["cond"] == widest + widgets.px(14)
    measures[0] = 0
    assert column_needs(tree) == need
    assert measures[0] == 0
