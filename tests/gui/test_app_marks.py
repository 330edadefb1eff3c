"""What the real window marks and how it fits its texts: the step rail's tick of
Loads and supports, the element box, the Loads table and the tutorial card."""

import pytest

from qorvane.gui import project as P

pytestmark = pytest.mark.usefixtures("home", "boxes")


@pytest.fixture
def app(make_app):
    a = make_app()
    a.load_project(P.new_project("static", 2), None)
    return a


@pytest.mark.parametrize("analysis, bcs, state", [
    ("static", {"right": {"type": "force", "fx": 0, "fy": -1000, "fz": 0}}, "todo"),
    ("static", {"right": {"type": "force", "fy": -1000},
                "left": {"type": "displacement", "ux": "", "uy": "", "uz": ""}}, "todo"),
    ("static", {"right": {"type": "force", "fy": -1000}, "left": {"type": "fixed"}}, "done"),
    ("static", {"left": {"type": "displacement", "ux": 0.0, "uy": None}}, "done"),
    ("modal", {"left": {"type": "free"}}, "todo"),
    ("thermal", {"left": {"type": "temperature", "t": 100}}, "done"),
])
def test_loads_and_supports_is_done_only_with_a_support(app, analysis, bcs, state):
    if analysis != "static":
        app.set_analysis(analysis, 2, ask=False)
    app.project["geometry"]["source"] = "simple"
    app.show_step("mesh", save=False)
    app.mesher.generate(wait=True)
    assert app.mesh is not None
    app.project["bcs"] = bcs
    assert app.statuses()["loads"] == state


def _box(w):
    return (w.winfo_rootx(), w.winfo_rooty(), w.winfo_rootx() + w.winfo_width(),
            w.winfo_rooty() + w.winfo_height())


def _overlap(a, b):
    return a[0] < b[2] and b[0] < a[2] and a[1] < b[3] and b[1] < a[3]


def test_the_tutorial_card_leaves_the_inspector_and_the_colour_legend_in_view(make_app):
    from qorvane.gui import templates
    app = make_app()
    app.load_project(templates.plate_with_hole_2d(), None)
    app.show_step("mesh", save=False)
    app.solve(wait=True)
    assert app.result is not None
    app.show_step("results")
    app.examples.start_tutorial(0)
    card = app.examples.tutorial
    card.go(len(card.tut["steps"]) - 1)
    app.root.update()
    box = _box(card)
    assert not _overlap(box, _box(app.inspector))
    # the legend stands at the view's right edge: the card keeps to its left half
    viewer = _box(app.viewer)
    assert box[2] <= (viewer[0] + viewer[2]) // 2
    assert box[3] <= app.root.winfo_rooty() + app.root.winfo_height()


@pytest.mark.parametrize("width", [300, 380])
def test_the_element_box_shows_the_element_name_whole(make_app, width):
    import tkinter.font as tkfont
    from tkinter import ttk
    from qorvane.gui import templates
    app = make_app(inspector_width=width)
    p = templates.bracket_3d()
    p["mesh"]["element"] = "tet10"
    app.load_project(p, None)
    app.go_step("mesh")
    app.root.update()
    combo = next(w for w in _descendants(app.form.inner) if isinstance(w, ttk.Combobox)
                 and w.get() == "Tetrahedron, quadratic (tet10)")
    font = tkfont.Font(font=ttk.Style(combo).lookup("TCombobox", "font") or "TkDefaultFont")
    # the name, its padding and the arrow fit the field
    assert font.measure(combo.get()) + 30 <= combo.winfo_width()
    assert combo.choice_tip._cut() == ""


def _descendants(w):
    for c in w.winfo_children():
        yield c
        yield from _descendants(c)
