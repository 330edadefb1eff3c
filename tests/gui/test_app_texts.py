"""Texts the main window has no room for are shown whole: outline lines and
cut tree cells in a tip under the pointer, a cut drop-down choice in the
field's tip and in a list wide enough, and the Loads tree's condition column
stays in sight in every language."""

import time

import pytest

from qorvane.gui import i18n
from qorvane.gui import project as P
from qorvane.gui.widgets import keep_units

pytestmark = pytest.mark.usefixtures("home", "boxes")


def _pump(app, seconds=0.3):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        app.root.update()
        time.sleep(0.01)


def _hover(app, tree, item, column):
    """Rest the pointer on the cell (item, column) of ``tree``; the tip's text."""
    x, y, w, h = tree.bbox(item, column)
    tree.event_generate("<Motion>", x=x + w // 2, y=y + h // 2,
                        rootx=tree.winfo_rootx() + x + w // 2,
                        rooty=tree.winfo_rooty() + y + h // 2)
    _pump(app, 0.8)
    tip = tree.cell_tip.tip
    return None if tip is None else tip.winfo_children()[0].cget("text")


@pytest.fixture
def loaded(make_app):
    def make(language="en"):
        a = make_app(language=language)
        p = P.new_project("static", 2)
        p["bcs"] = {"right": {"type": "force", "fx": "0", "fy": "-1000"},
                    "left": {"type": "fixed"}}
        a.load_project(p, None)
        a.generate_mesh(wait=True)
        a.go_step("loads")
        _pump(a)
        return a
    yield make
    i18n.set_language("en")


def test_an_outline_line_the_pane_cuts_shows_whole_under_the_pointer(loaded):
    a = loaded()
    a.project["bcs"]["right"] = {"type": "displacement", "ux": "0"}
    a.changed()
    _pump(a)
    tree = next(w for w in a.outline_host.winfo_children() if w.winfo_class() == "Treeview")
    rows = {str(tree.item(i, "text")).strip(): i for h in tree.get_children("")
            for i in tree.get_children(h)}
    long = next(t for t in rows if t.startswith("right: Prescribed displacement"))
    short = next(t for t in rows if t.startswith("left: "))
    assert tree.cell_tip.clipped(rows[long], "#0").strip() == long
    assert _hover(a, tree, rows[long], "#0").strip() == long
    assert _hover(a, tree, rows[short], "#0") is None


@pytest.mark.parametrize("language", ["en", "ja"])
def test_the_condition_column_stays_in_sight(loaded, language):
    a = loaded(language)
    tree = a.panel.tree
    assert [float(v) for v in tree.xview()] == [0.0, 1.0]
    x, _y, w, _h = tree.bbox("right", "cond")
    assert x + w <= tree.winfo_width()
    whole, shown = tree.cell_tip.texts[("right", "cond")], str(tree.set("right", "cond"))
    if tree.cell_tip.clipped("right", "cond"):
        # the cell ends what it shows with an ellipsis; the tip shows the whole text,
        # each number kept on the line of its unit
        assert shown.endswith("\u2026") and whole.startswith(shown[:-1])
        assert _hover(a, tree, "right", "cond") == keep_units(whole)
    else:
        assert shown == whole


def test_the_names_column_takes_what_its_names_need(loaded):
    # "Prescribed displacement: uy 0 m" lost its unit to a fixed names column
    a = loaded()
    a.project["bcs"]["bottom"] = {"type": "displacement", "uy": "0"}
    a.changed()
    a.go_step("mesh")
    a.go_step("loads")
    _pump(a)
    tree = a.panel.tree
    assert str(tree.set("bottom", "cond")) == "Prescribed displacement: uy 0 m"
    assert tree.cell_tip.clipped("bottom", "cond") == ""
    assert tree.cell_tip.clipped("left", "#0") == ""


def test_a_cut_choice_shows_whole_in_its_tip_and_list(make_app):
    from qorvane.gui.widgets import ChoiceTip
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    a.generate_mesh(wait=True)
    a.project["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
    a.solve(wait=True)
    _pump(a)
    long = "Largest von Mises stress over time (Pa)"
    combo = next(w for w in _descendants(a.form.inner) if w.winfo_class() == "TCombobox"
                 and str(w.get()) == a.panel.field.get())
    combo.configure(values=list(combo.cget("values")) + [long])
    a.panel.field.set(long)
    _pump(a)
    tip = combo.choice_tip
    assert isinstance(tip, ChoiceTip) and tip._cut() == long
    tip._show()
    assert tip.tip.winfo_children()[0].cget("text") == long
    tip._hide()
    combo.event_generate("<Button-1>")
    _pump(a, 0.5)
    pop = str(combo.tk.call("ttk::combobox::PopdownWindow", combo))
    width = int(combo.tk.call("winfo", "width", pop))
    combo.tk.call("ttk::combobox::Unpost", combo)
    assert width > combo.winfo_width()


def _descendants(w):
    for c in w.winfo_children():
        yield c
        yield from _descendants(c)



@pytest.mark.parametrize("language", ["de", "fr", "ja", "zh"])
def test_the_models_dimension_choice_is_not_named_as_a_measurement(make_app, language):
    # "Dimension" beside the 2D/3D choice is the number of dimensions, which German
    # and French name otherwise than a drawn dimension ("Bemaßung", "Cote").
    try:
        a = make_app(language=language)
        a.go_step("analysis")
        a.root.update()
        form = next(c for c in _all(a.root) if c.winfo_class() == "TCombobox"
                    and tuple(c.cget("values")) == ("2D", "3D"))
        row = form.grid_info()["row"]
        label = next(w for w in form.master.grid_slaves(row=row, column=0))
        assert label.cget("text") == i18n.trc("model", "Dimension")
        assert label.cget("text") != i18n.trc("cad", "Dimension")
    finally:
        i18n.set_language("en")


def _all(widget):
    for c in widget.winfo_children():
        yield c
        yield from _all(c)


def test_a_condition_the_column_cuts_ends_with_an_ellipsis(loaded):
    a = loaded()
    a.project["bcs"]["right"] = {"type": "force", "fx": "-123456.789", "fy": "-987654.321",
                                 "fz": "0"}
    a.changed()
    a.go_step("mesh")
    a.go_step("loads")
    _pump(a)
    tree = a.panel.tree
    whole, shown = tree.cell_tip.texts[("right", "cond")], str(tree.set("right", "cond"))
    assert tree.cell_tip.clipped("right", "cond") == whole
    assert shown.endswith("\u2026") and whole.startswith(shown[:-1]) and len(shown) < len(whole)
    # the shown text fits its column
    font = tree.cell_tip._font()
    assert font.measure(shown) <= int(tree.column("cond", "width"))
    assert _hover(a, tree, "right", "cond") == keep_units(whole)
