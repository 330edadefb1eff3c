"""The editing tools of the sketch editor: merge, fillet, chamfer, trim, offset,
mirror, the patterns and the project tool, and curve chains."""

import copy
import math

import numpy as np
import pytest

from qorvane import sketch
from qorvane.gui import planesketch as ps
from tests.gui._sketch_app import App, light_mm, pump


@pytest.fixture
def editor(private_root):  # noqa: F811
    root = private_root
    light_mm(root)
    root.geometry("1000x700+0+0")
    made = []

    def make(sk=None, refs=None):
        ed = ps.SketchEditor(root, App(root), sk if sk is not None else sketch.new(),
                             references=refs)
        ed.pack(fill="both", expand=True)
        pump(root, 4)
        made.append(ed)
        return ed
    yield make
    for ed in made:
        ed.destroy()
    root.update()


def at(ed, uv):
    ed.click(*ed.to_screen(np.asarray(uv, dtype=float)))


def _types(sk, kind):
    return [e for e in sk["entities"] if e["type"] == kind]


def _rect():
    sk = ps.ensure_lists(sketch.new())
    pts, lines = sketch.rectangle(sk, 0, 0, 0.02, 0.01)
    return sk, pts, lines


def _ell():
    sk = ps.ensure_lists(sketch.new())
    a, b, c = (sketch.add_point(sk, *q) for q in ((0.02, 0), (0, 0), (0, 0.02)))
    sketch.add_line(sk, a, b)
    sketch.add_line(sk, b, c)
    return sk, b


# ---------------------------------------------------------------- chains

@pytest.mark.parametrize("pick", [0, 1, 2, 3])
def test_chain_of_a_rectangle_from_any_side(pick):
    sk, _, lines = _rect()
    assert ps.chain_of(sk, lines[pick]) == lines


def test_chain_joins_through_coincident_points_only():
    sk = ps.ensure_lists(sketch.new())
    a, b, c, d = (sketch.add_point(sk, i, 0) for i in range(4))
    l1 = sketch.add_line(sk, a, b)
    mid = sketch.add_line(sk, b, c, construction=True)
    l2 = sketch.add_line(sk, c, d)
    assert ps.chain_of(sk, l1) == [l1] and ps.chain_of(sk, mid) == []
    e = sketch.add_point(sk, 3, 1)
    l3 = sketch.add_line(sk, e, sketch.add_point(sk, 4, 1))
    sketch.relate(sk, "coincident", d, e)
    sketch.relate(sk, "coincident", l1, c)
    assert ps.chain_of(sk, l3) == [l2, l3]
    assert ps.chain_of(sk, sketch.add_circle(sk, a, 1.0)) == []


# ---------------------------------------------------------------- merge

def test_merge_two_line_ends_and_refusals(editor):
    sk = ps.ensure_lists(sketch.new())
    a, b = sketch.add_point(sk, 0.01, 0), sketch.add_point(sk, 0.02, 0)
    c, d = sketch.add_point(sk, 0.021, 0.01), sketch.add_point(sk, 0.03, 0.01)
    sketch.add_line(sk, a, b)
    l2 = sketch.add_line(sk, c, d)
    ed = editor(sk)
    ed.set_tool("merge")
    ed.click(2, 2)
    assert ed.message == "Click a point." and ed.state == {}
    at(ed, (0.02, 0))
    at(ed, (0.02, 0))
    assert ed.state == {"a": b}
    ed._preview(*ed.to_screen(np.array([0.03, 0.0])))
    assert len(ed.canvas.find_withtag("preview")) >= 2
    ed.click(2, 2)
    assert ed.message == "Click a point." and ed.state == {"a": b}
    at(ed, (0.021, 0.01))
    assert ed.state == {} and ed.message == "Click a point."
    assert sketch.entity(ed.sk, l2)["p1"] == b
    assert not any(e["id"] == c for e in ed.sk["entities"])


@pytest.mark.parametrize("origin_first", [True, False])
def test_merge_with_the_origin_keeps_the_origin(editor, origin_first):
    sk = ps.ensure_lists(sketch.new())
    a = sketch.add_point(sk, 0.01, 0.01)
    ln = sketch.add_line(sk, a, sketch.add_point(sk, 0.02, 0.01))
    ed = editor(sk)
    ed.set_tool("merge")
    for uv in ([(0, 0), (0.01, 0.01)] if origin_first else [(0.01, 0.01), (0, 0)]):
        at(ed, uv)
    assert sketch.entity(ed.sk, ln)["p1"] == "O"


def test_merge_taken_back_keeps_the_reason(editor):
    sk = ps.ensure_lists(sketch.new())
    a, b = sketch.add_point(sk, 0.01, 0), sketch.add_point(sk, 0.02, 0)
    ln = sketch.add_line(sk, a, b)
    sketch.relate(sk, "horizontal", ln)
    sketch.dimension(sk, "distance", [a, b], 0.01)
    ed = editor(sk)
    ed.set_tool("merge")
    at(ed, (0.01, 0))
    at(ed, (0.02, 0))
    assert ed.message == "That change cannot be solved, so it was undone."
    assert len(_types(ed.sk, "point")) == 2 and ed.state == {}


# ---------------------------------------------------------------- fillet, chamfer

def test_fillet_with_the_start_options(editor):
    sk, corner = _ell()
    ed = editor(sk)
    ed.set_tool("fillet")
    at(ed, (0, 0))
    arcs = _types(ed.sk, "arc")
    assert len(arcs) == 1 and ed.message == ""
    e = arcs[0]
    c, p1 = ps.point_xy(ed.sk, e["c"]), ps.point_xy(ed.sk, e["p1"])
    assert math.isclose(float(np.hypot(*(p1 - c))), 0.002, rel_tol=1e-6)
    assert [d["value"] for d in ed.sk["dims"] if d["type"] == "radius"] == [0.002]
    assert sum(r["type"] == "tangent" for r in ed.sk["relations"]) == 2
    assert not any(e["id"] == corner for e in ed.sk["entities"])
    assert len(ed.undo_stack) == 1


@pytest.mark.parametrize("tool, opt, where, want", [
    ("fillet", 0.0, (0, 0), "Give the size in the inspector first."),
    ("chamfer", None, (0, 0), "Give the size in the inspector first."),
    ("fillet", 0.002, (0.02, 0), "pick a corner where exactly two lines meet"),
    ("chamfer", 0.002, (0.02, 0), "pick a corner where exactly two lines meet"),
    ("fillet", 0.002, (0.01, 0.01), "Click a corner where two lines meet."),
    ("chamfer", 0.05, (0, 0), "the chamfer is too large for the lines it joins"),
])
def test_corner_refusals(editor, tool, opt, where, want):
    sk, _ = _ell()
    sketch.relate(sk, "coincident", sk["entities"][1]["id"], "O")
    ed = editor(sk)
    before = len(ed.sk["entities"])
    if opt is None:
        del ed.opts[tool]
    else:
        ed.opts[tool] = opt
    ed.set_tool(tool)
    at(ed, where)
    assert ed.message == want and len(ed.sk["entities"]) == before


def test_chamfer_cuts_the_corner(editor):
    sk, corner = _ell()
    ed = editor(sk)
    ed.set_tool("chamfer")
    at(ed, (0, 0))
    assert len(_types(ed.sk, "line")) == 3
    assert not any(e["id"] == corner for e in ed.sk["entities"])


# ---------------------------------------------------------------- trim

def test_trim_a_crossed_circle_keeps_the_far_arc(editor):
    sk = ps.ensure_lists(sketch.new())
    c = sketch.add_circle(sk, sketch.add_point(sk, 0.01, 0.01), 0.005)
    sketch.add_line(sk, sketch.add_point(sk, 0.0, 0.01), sketch.add_point(sk, 0.02, 0.01))
    ed = editor(sk)
    ed.set_tool("trim")
    ed.click(*ed.to_screen(np.array([0.01, 0.015])))
    assert not any(e["id"] == c for e in ed.sk["entities"])
    arc = _types(ed.sk, "arc")[0]
    mid = sketch.segment_points(ed.sk, arc, 9)[4]
    assert mid[1] < 0.01


def test_trim_a_free_line_removes_it_and_nothing_is_silent(editor):
    sk = ps.ensure_lists(sketch.new())
    sketch.add_line(sk, sketch.add_point(sk, 0.0, 0.01), sketch.add_point(sk, 0.02, 0.01))
    ed = editor(sk)
    ed.set_tool("trim")
    hint = ed.message
    ed.click(2, 2)
    assert ed.message == hint and len(ed.undo_stack) == 0
    at(ed, (0.01, 0.01))
    assert _types(ed.sk, "line") == []


# ---------------------------------------------------------------- offset

@pytest.mark.parametrize("r, reverse, want", [
    (0.01, False, 0.008), (0.01, True, 0.012),
    (0.002, False, "the offset is larger than the radius of a circle in the contour"),
])
def test_offset_of_a_circle(editor, r, reverse, want):
    sk = ps.ensure_lists(sketch.new())
    cid = sketch.add_circle(sk, sketch.add_point(sk, 0.02, 0.02), r)
    ed = editor(sk)
    ed.opts["reverse"] = reverse
    ed.set_tool("offset")
    at(ed, (0.02 + r, 0.02))
    circles = _types(ed.sk, "circle")
    if isinstance(want, str):
        assert ed.message == want and len(circles) == 1
    else:
        new = [e for e in circles if e["id"] != cid]
        assert len(new) == 1 and math.isclose(new[0]["r"], want)
        assert new[0]["c"] == sketch.entity(ed.sk, cid)["c"] and not new[0].get("construction")


def test_offset_of_one_side_copies_the_loop(editor):
    sk, _, lines = _rect()
    extra = sketch.add_line(sk, sk["entities"][2]["id"], sketch.add_point(sk, 0.03, 0.02),
                            construction=True)
    ed = editor(sk)
    ed.set_tool("offset")
    at(ed, (0.01, 0))
    new = [e for e in _types(ed.sk, "line") if e["id"] not in lines + [extra]]
    assert len(new) == 4 and not any(e.get("construction") for e in new)


# ---------------------------------------------------------------- mirror

def test_mirror_refusals_and_a_mirrored_circle(editor):
    sk = ps.ensure_lists(sketch.new())
    axis = sketch.add_line(sk, sketch.add_point(sk, 0.02, 0), sketch.add_point(sk, 0.02, 0.03),
                           construction=True)
    cid = sketch.add_circle(sk, sketch.add_point(sk, 0.01, 0.01), 0.003)
    sketch.add_arc(sk, sketch.add_point(sk, 0.04, 0.04), sketch.add_point(sk, 0.045, 0.04),
                   sketch.add_point(sk, 0.04, 0.045))
    ed = editor(sk)
    ed.selection = [axis]
    ed.set_tool("mirror")
    at(ed, (0.02, 0.015))
    assert ed.message == "Select what to mirror first, then click the line to mirror about."
    ed.selection = [cid]
    ed.click(*ed.to_screen(np.array([0.04 + 0.005 * math.cos(0.7), 0.04 + 0.005 * math.sin(0.7)])))
    assert ed.message == "Click the line to mirror about." and ed.selection == [cid]
    at(ed, (0.02, 0.015))
    circles = _types(ed.sk, "circle")
    assert len(circles) == 2 and ed.selection == [] and ed.tool == "mirror"
    other = [e for e in circles if e["id"] != cid][0]
    assert np.allclose(ps.point_xy(ed.sk, other["c"]), (0.03, 0.01), atol=1e-9)


# ---------------------------------------------------------------- patterns

def _circle_sketch():
    sk = ps.ensure_lists(sketch.new())
    c = sketch.add_point(sk, 0.02, 0.0)
    return sk, sketch.add_circle(sk, c, 0.002), c


def _centres(ed, skip):
    return sorted(tuple(np.round(ps.point_xy(ed.sk, e["c"]), 9))
                  for e in _types(ed.sk, "circle") if e["id"] != skip)


def test_linear_pattern_start_options_and_one_undo(editor):
    sk, cid, c = _circle_sketch()
    ed = editor(sk)
    ed.set_tool("pattern_linear")
    assert ed.state == {}
    ed.click(*ed.to_screen(np.array([0.022, 0.0])))
    assert ed.selection == [cid]
    ed.end_chain()
    assert ed.state == {"phase": "place"}
    at(ed, (0.0, 0.0))
    at(ed, (0.0, 0.0))
    assert "a" in ed.state and len(ed.undo_stack) == 0
    ed._preview(*ed.to_screen(np.array([0.01, 0.0])))
    texts = [ed.canvas.itemcget(i, "text") for i in ed.canvas.find_withtag("preview")
             if ed.canvas.type(i) == "text"]
    assert "10 mm" in texts
    at(ed, (0.01, 0.0))
    assert _centres(ed, cid) == [(0.03, 0.0), (0.04, 0.0)]
    assert ed.selection == [] and ed.state == {}
    assert ed.message == "Click what to repeat (each click adds to the selection), then Enter."
    ed.undo()
    assert _centres(ed, cid) == []


@pytest.mark.parametrize("count, angle, turns", [
    (6, 360.0, [60, 120, 180, 240, 300]), (3, 180.0, [90, 180]), (2, -90.0, [-90]),
])
def test_circular_pattern(editor, count, angle, turns):
    sk, cid, c = _circle_sketch()
    ed = editor(sk)
    ed.opts.update(count_c=count, angle=angle)
    ed.selection = [cid, c]
    ed.set_tool("pattern_circular")
    assert ed.state == {"phase": "place"}
    at(ed, (0.0, 0.0))
    want = sorted(tuple(np.round(0.02 * np.array([math.cos(math.radians(t)),
                                                   math.sin(math.radians(t))]), 9)) for t in turns)
    got = _centres(ed, cid)
    assert np.allclose(got, want, atol=1e-9)


def test_refused_pattern_keeps_selection_and_first_click(editor):
    sk, cid, _ = _circle_sketch()
    ed = editor(sk)
    ed.opts["count"] = 1
    ed.selection = [cid]
    ed.set_tool("pattern_linear")
    at(ed, (0.0, 0.0))
    at(ed, (0.01, 0.0))
    assert ed.message == "a pattern needs at least 2 instances"
    assert ed.selection == [cid] and "a" in ed.state and ed.state["phase"] == "place"


# ---------------------------------------------------------------- project

def _ref():
    t = np.linspace(0, math.pi / 2, 5)
    uv = np.c_[0.08 + 0.02 * np.cos(t), 0.02 * np.sin(t)]
    return uv, np.c_[uv, np.zeros(5)]


@pytest.mark.parametrize("off, brings", [(8.0, True), (8.5, False)])
def test_project_reach(editor, off, brings):
    uv, xyz = _ref()
    ed = editor(refs=[(uv[:1], xyz[:1]), (uv, None), (uv, xyz)])
    ed.set_tool("project")
    x, y = ed.to_screen(uv[0])
    ed.click(x + off, y)
    if brings:
        assert len(_types(ed.sk, "arc")) == 1 and len(ed.undo_stack) == 1
    else:
        assert ed.message == "Click an edge of the model (drawn in grey)."
        assert ed.sk["entities"] == []


def test_project_without_edges(editor):
    ed = editor()
    ed.set_tool("project")
    ed.click(100, 100)
    assert ed.message == "Click an edge of the model (drawn in grey)."


def test_undo_then_redo_gives_back_the_sketch_as_shown(editor, monkeypatch):
    # a solve may move geometry within its tolerance when it runs again (a circle's
    # radius by 1e-12 m in a random session): redo re-solved the restored sketch and
    # gave back another one than the edit had shown
    sk, _pts, lines = _rect()
    ed = editor(sk)
    assert ed.change(lambda: sketch.add_circle(ed.sk, sketch.add_point(ed.sk, 0.01, 0.005),
                                               0.003))
    shown = copy.deepcopy(ed.sk)
    solve = ps.sketch_settle.solve

    def settle_again(s, *a, **k):
        status = solve(s, *a, **k)
        for e in s["entities"]:
            if e["type"] == "circle":
                e["r"] += 1e-13
        return status
    monkeypatch.setattr(ps.sketch_settle, "solve", settle_again)
    ed.undo()
    assert len(_types(ed.sk, "circle")) == 0
    ed.redo()
    assert ed.sk == shown and ed.status["status"] == "under defined"
