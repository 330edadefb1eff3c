"""Relations, the inspector's fields and the curve tools of the sketch editor."""

import math
from tkinter import ttk

import pytest

from qorvane import sketch
from qorvane.gui import planesketch as ps
from tests.gui._sketch_app import App, click, light_mm, pump


def _sample():
    sk = ps.ensure_lists(sketch.new())
    p, q = sketch.add_point(sk, 0, 0), sketch.add_point(sk, 1, 0)
    r = sketch.add_point(sk, 0, 1)
    ln = sketch.add_line(sk, p, q)
    ln2 = sketch.add_line(sk, p, r)
    c = sketch.add_circle(sk, q, 0.5)
    arc = sketch.add_arc(sk, p, q, r)
    sp = sketch.add_spline(sk, [p, q, r])
    return sk, dict(p=p, q=q, r=r, ln=ln, ln2=ln2, c=c, arc=arc, sp=sp, O="O")


@pytest.mark.parametrize("picks, want", [
    ([], []),
    (["p"], ["fix"]), (["O"], ["fix"]), (["c"], ["fix"]), (["sp"], ["fix"]),
    (["ln"], ["horizontal", "vertical", "fix"]),
    (["p", "q"], ["coincident", "horizontal", "vertical"]),
    (["O", "q"], ["coincident", "horizontal", "vertical"]),
    (["ln", "p"], ["coincident", "midpoint"]),
    (["p", "ln"], ["coincident", "midpoint"]),
    (["c", "p"], ["coincident"]),
    (["ln", "ln2"], ["parallel", "perpendicular", "collinear", "equal"]),
    (["arc", "ln"], ["tangent"]),
    (["arc", "c"], ["tangent", "concentric", "equal"]),
    (["sp", "p"], []),
    (["p", "ln", "q"], ["symmetric"]),
    (["p", "q", "r"], []),
    (["p", "q", "r", "ln"], []),
])
def test_relations_for(picks, want):
    sk, ids = _sample()
    assert ps.relations_for(sk, [ids[k] for k in picks]) == want


@pytest.mark.parametrize("kind, picks, want", [
    ("symmetric", ["ln", "p", "q"], ["p", "q", "ln"]),
    ("symmetric", ["q", "ln", "p"], ["q", "p", "ln"]),
    ("midpoint", ["ln", "p"], ["p", "ln"]),
    ("coincident", ["c", "p"], ["p", "c"]),
    ("coincident", ["q", "p"], ["q", "p"]),
    ("tangent", ["c", "ln"], ["c", "ln"]),
])
def test_order_items(kind, picks, want):
    sk, ids = _sample()
    given = [ids[k] for k in picks]
    got = ps.order_items(sk, kind, given)
    assert got == [ids[k] for k in want] and got is not given


@pytest.fixture
def editor(private_root):  # noqa: F811
    root = private_root
    light_mm(root)
    root.geometry("1000x700+0+0")
    made = []

    def make(sk=None):
        ed = ps.SketchEditor(root, App(root), sk if sk is not None else sketch.new())
        ed.pack(fill="both", expand=True)
        pump(root, 4)
        made.append(ed)
        return ed
    yield make
    for ed in made:
        ed.destroy()
    root.update()


def _two_points(editor):
    sk = sketch.new()
    sketch.add_point(sk, 0.01, 0.0)
    sketch.add_point(sk, 0.02, 0.005)
    return editor(sk)


def test_relation_refused_without_a_step(editor):
    ed = _two_points(editor)
    ed.selection = ["P1", "P2"]
    ed.add_relation("tangent")
    assert ed.message == "That relation does not fit the selection." and ed.undo_stack == []
    ed.selection = ["P1", "P2", "dim:D9"]
    ed.add_relation("horizontal")
    assert ed.sk["relations"][-1] == {"type": "horizontal", "items": ["P1", "P2"]}


def test_remove_relation_and_undo(editor):
    sk = sketch.new()
    pids, lids = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    first = ed.sk["relations"][0]
    ed.remove_relation(0)
    assert len(ed.sk["relations"]) == 3 and len(ed.undo_stack) == 1
    ed.undo()
    assert ed.sk["relations"][0] == first
    ed.selection = [lids[1], pids[0]]
    assert [k for k, _r in ed.relations_of_selection()] == [1]


def _panel_entry(ed, panel):
    ed.build_panel(panel)
    found = []

    def walk(w):
        for c in w.winfo_children():
            if isinstance(c, ttk.Entry) and not isinstance(c, ttk.Combobox):
                found.append(c)
            walk(c)
    walk(panel)
    return found


@pytest.mark.parametrize("tool, key, typed", [
    ("fillet", "fillet", [("3", 0.003), ("0", 0.003), ("x", 0.003)]),
    ("pattern_linear", "count", [("1", 2), ("2.9", 2), ("-4", 2), ("7", 7), ("1001", 7), ("inf", 7)]),
    ("polygon", "sides", [("2", 3), ("12.7", 12), ("10000000", 12), ("1000", 1000)]),
])
def test_option_fields(editor, private_root, tool, key, typed):  # noqa: F811
    ed = editor()
    panel = ttk.Frame(private_root)
    try:
        ed.set_tool(tool)
        entry = _panel_entry(ed, panel)[0]
        for text, stored in typed:
            entry.delete(0, "end")
            entry.insert(0, text)
            assert ed.opts[key] == pytest.approx(stored), text
    finally:
        panel.destroy()


def test_angle_field(editor, private_root):  # noqa: F811
    ed = editor()
    panel = ttk.Frame(private_root)
    try:
        ed.set_tool("pattern_circular")
        angle = _panel_entry(ed, panel)[1]
        for text, stored in (("0", 360.0), ("361", 360.0), ("-90", -90.0)):
            angle.delete(0, "end")
            angle.insert(0, text)
            assert ed.opts["angle"] == stored
    finally:
        panel.destroy()


@pytest.mark.parametrize("picks, offered", [
    (["ln"], ["H  Horizontal", "V  Vertical", "F  Fix"]),
    (["ln", "p"], ["\u25cf  Coincident", "M  Midpoint"]),
    (["ln", "ln2"], ["\u2225  Parallel", "\u22a5  Perpendicular", "\u2261  Collinear",
                     "=  Equal"]),
    (["arc", "c"], ["T  Tangent", "\u25ce  Concentric", "=  Equal"]),
    (["p", "ln", "q"], ["S  Symmetric"]),
])
def test_the_relation_buttons_show_each_badge_with_its_label(editor, private_root, picks,
                                                             offered):  # noqa: F811
    sk, ids = _sample()
    ed = editor(sk)
    panel = ttk.Frame(private_root)
    try:
        ed.selection = [ids[k] for k in picks]
        ed.build_panel(panel)
        group, = [g for g in panel.winfo_children()
                  if isinstance(g, ttk.Labelframe) and g.cget("text") == "Add relations"]
        texts = []

        def walk(w):
            for c in w.winfo_children():
                if isinstance(c, ttk.Button):
                    texts.append(c.cget("text"))
                walk(c)
        walk(group)
        assert texts == offered
    finally:
        panel.destroy()


def test_driven_switch_after_a_taken_back_edit(editor, private_root):  # noqa: F811
    sk = sketch.new()
    pids, lids = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    ed = editor(sk)
    ed.place_dimension([lids[0]], (0.01, -0.004), edit=False)
    did = ed.sk["dims"][0]["id"]
    panel = ttk.Frame(private_root)
    try:
        ed.selection = ["dim:" + did]
        ed.build_panel(panel)
        assert not ed.change(lambda: (_ for _ in ()).throw(ValueError("No.")))
        switch = [w for g in panel.winfo_children() for w in g.winfo_children()
                  if isinstance(w, ttk.Checkbutton) and w.cget("text") == "Driven (reference only)"][0]
        switch.invoke()
        assert ed.sk["dims"][0].get("driven") is True and len(ed.undo_stack) == 2
    finally:
        panel.destroy()


def _click_with_motion(ed, uvs):
    for uv in uvs:
        click(ed, uv)


def test_two_point_circle_on_points(editor):
    ed = _two_points(editor)
    ed.set_tool("circle_2pt")
    click(ed, (0.01, 0.0))
    click(ed, (0.02, 0.005))
    rels = ed.sk["relations"]
    assert [r["type"] for r in rels] == ["coincident", "coincident"]
    c = ed.sk["entities"][-1]
    centre = sketch.entity(ed.sk, c["c"])
    assert centre["_auto"] and (centre["x"], centre["y"]) == pytest.approx((0.015, 0.0025))


def test_three_point_circle_on_a_line_is_refused(editor):
    ed = editor()
    ed.app.settings["sketch_snap"] = False
    ed.set_tool("circle_3pt")
    for u in (0.003, 0.013, 0.023):
        click(ed, (u, 0.011))
    assert ed.message == "The three points lie on one line: no circle passes through them."
    assert ed.sk["entities"] == [] and ed.state == {}


def _sweep(ed, centre, start, degrees, r):
    """Arc tool: centre and start clicks, the pointer swept round, the end click."""
    click(ed, centre)
    click(ed, start)
    a0 = math.atan2(start[1] - centre[1], start[0] - centre[0])
    steps = max(4, int(abs(degrees) / 10))
    for k in range(1, steps + 1):
        a = a0 + math.radians(degrees) * k / steps
        x, y = ed.to_screen((centre[0] + r * math.cos(a), centre[1] + r * math.sin(a)))
        ed.canvas.event_generate("<Motion>", x=int(round(x)), y=int(round(y)))
        ed.canvas.update()
    a = a0 + math.radians(degrees)
    click(ed, (centre[0] + r * math.cos(a), centre[1] + r * math.sin(a)))


@pytest.mark.parametrize("degrees, from_end, span", [(-90, True, 90.0), (400, False, 40.0)])
def test_arc_direction(editor, degrees, from_end, span):
    ed = editor()
    ed.app.settings["sketch_snap"] = False
    ed.set_tool("arc")
    _sweep(ed, (0.011, 0.012), (0.031, 0.012), degrees, 0.02)
    arc = ed.sk["entities"][-1]
    assert arc["type"] == "arc"
    c, p1, p2 = (ps.point_xy(ed.sk, arc[k]) for k in ("c", "p1", "p2"))
    a1 = math.degrees(math.atan2(p1[1] - c[1], p1[0] - c[0]))
    a2 = math.degrees(math.atan2(p2[1] - c[1], p2[0] - c[0]))
    assert (a2 - a1) % 360 == pytest.approx(span, abs=1.0)
    start = sketch.entity(ed.sk, arc["p2" if from_end else "p1"])
    assert (start["x"], start["y"]) == pytest.approx((0.031, 0.012), abs=2e-4)


def test_slot(editor):
    ed = editor()
    ed.app.settings["sketch_snap"] = False
    ed.set_tool("slot")
    click(ed, (0.003, 0.004))
    click(ed, (0.033, 0.004))
    click(ed, (0.015, 0.012))
    pts = [e for e in ed.sk["entities"] if e["type"] == "point"]
    kinds = [r["type"] for r in ed.sk["relations"]]
    assert len(pts) == 6 and all(p["_auto"] for p in pts)
    assert kinds.count("tangent") == 4 and kinds.count("equal") == 1 and ed.status["dof"] == 5


def test_spline_closes_through_its_first_point(editor):
    ed = _two_points(editor)
    ed.set_tool("spline")
    for uv in ((0.01, 0.0), (0.02, 0.005), (0.01, 0.0)):
        click(ed, uv)
    sp = ed.sk["entities"][-1]
    assert sp["type"] == "spline" and sp["closed"] and sp["pts"] == ["P1", "P2"]
    assert ed.state == {}


def test_polygon_needs_three_sides(editor):
    ed = editor()
    ed.opts["sides"] = 2
    ed.set_tool("polygon")
    click(ed, (0.01, 0.01))
    click(ed, (0.02, 0.01))
    assert ed.message == "A polygon needs at least 3 sides." and "c" in ed.state
