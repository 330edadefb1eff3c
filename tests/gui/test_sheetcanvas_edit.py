"""The Drawing workspace canvas: command bridge, preview, undo, menus, window selection,
grips, hover, carrying, view drags and moves, text editing, on a stand-in workspace."""

import copy
import types

import numpy as np
import pytest

from qorvane.draft import commands as Cmd
from qorvane.gui import widgets

from . import _sheet_stand_in as S
from .test_sheetcanvas import add, ev, line, move, press, release

pytestmark = pytest.mark.usefixtures("_restore_widget_state")


@pytest.fixture
def ws(root):  # noqa: F811
    root.geometry("900x640+0+0")
    widgets.PX["f"] = 1.0
    w = S.StandInSheet(root, S.App(root))
    w.pack(fill="both", expand=True)
    root.update()
    w.canvas.unbind("<Configure>")
    if w.surface._redraw_job is not None:
        w.after_cancel(w.surface._redraw_job)
        w.surface._redraw_job = None
    w.canvas.s, w.canvas.ox, w.canvas.oy = 2.0, 0.0, 600.0
    w.sheet = S.Sheet()
    yield w
    w.destroy()


def log(ws):
    return [t for t, _ in ws.cmdline.log]


def key(ws, seq):
    ws.canvas.focus_force()
    ws.canvas.event_generate(seq)


# ---- command bridge and undo -----------------------------------------------------------------

def test_a_line_from_typed_name_and_clicks_is_one_undo_step(ws, root):  # noqa: F811
    doc = ws.doc
    ws.surface.submit("l")
    ws.surface.submit("")   # Enter at the first point with no last point: nothing to accept
    assert log(ws)[0] == "L" and ws.cmdline.log[0][1] == "cmd"
    c = ws.canvas
    for q in ((10.0, 10.0), (60.0, 10.0)):
        x, y = ws.surface.to_screen(q)
        c.event_generate("<Motion>", x=int(x), y=int(y))
        c.event_generate("<ButtonPress-1>", x=int(x), y=int(y))
        c.event_generate("<ButtonRelease-1>", x=int(x), y=int(y))
    ws.surface.submit("")
    root.update()
    lines = [e for e in ws.surface.entities() if e["type"] == "line"]
    assert len(lines) == 1 and lines[0]["p1"] == pytest.approx([10, 10])
    assert len(ws.surface._undo) == 1 and not ws.engine.busy and ws.spec["draft"] is doc
    assert ws.app.changes == 1 and ws.cmdline.prompt[0] == "Type a command"
    key(ws, "<Control-z>")
    assert ws.surface.entities() == [] and log(ws)[-1] == "Undone." and ws.doc is doc
    key(ws, "<Control-Z>")
    assert len(ws.surface.entities()) == 1 and log(ws)[-1] == "Redone."
    assert ws.engine.doc is doc and ws.spec["draft"] is doc


def test_undo_in_a_command_cancels_it_quietly(ws):
    ws.surface.run("LINE")
    ws.engine.input_point((0, 0))
    ws.engine.input_point((10, 0))
    assert ws.engine.busy and len(ws.surface.entities()) == 1
    ws.surface.undo()
    assert not ws.engine.busy and ws.surface.entities() == []
    assert "*Cancel*" not in log(ws) and log(ws)[-1] == "Undone."


def test_history_keeps_one_hundred_steps(ws):
    for i in range(101):
        ws.surface.before_change()
        ws.doc["next_id"] = i + 2
    assert len(ws.surface._undo) == 100 and ws.surface._undo[0]["next_id"] == 2
    ws.surface.undo()
    ws.surface.before_change()
    assert ws.surface._redo == []
    ws.surface.redo()
    assert log(ws)[-1] == "Nothing to redo."
    ws.surface._undo.clear()
    ws.surface.undo()
    assert log(ws)[-1] == "Nothing to undo."


def test_change_notice_prunes_the_selection(ws):
    add(ws, line(1, (0, 0), (10, 0)), line(2, (0, 5), (10, 5)))
    ws.engine.selection = [1, 2]
    ws.surface.entities().pop(0)
    ws.surface.entities_changed()
    assert ws.engine.selection == [2] and ws.surface._index.n_own == 1


@pytest.mark.parametrize("values, text", [
    ({"kind": "circle", "kinds": "line, arc"}, "That is a circle: pick one of line, arc"),
    ({"kind": "circle"}, "That is a {kind}: pick one of {kinds}")])
def test_messages_name_the_types(ws, values, text):
    given = dict(values)
    ws.surface.message("That is a {kind}: pick one of {kinds}", given)
    assert log(ws)[-1] == text and given == values


def test_prompt_shows_keywords_and_default(ws):
    from qorvane.draft.commands import Prompt
    ws.engine.gen, ws.engine.name = iter(()), "OFFSET"
    ws.engine.prompt = Prompt("distance", "Offset by {d}", keywords=["Through"], default=10.0,
                              values={"d": 2.5})
    ws.surface.prompt_changed()
    assert ws.cmdline.prompt == ("Offset by 2.5", [("Through", "Through")], "10")
    ws.engine.prompt = Prompt("distance", "Offset distance <{d}>", default=10.0,
                              values={"d": 10.0})
    ws.surface.prompt_changed()
    assert ws.cmdline.prompt == ("Offset distance <10>", [], None)
    ws.engine.prompt = Prompt("text", "Text {0}")
    ws.surface.prompt_changed()
    assert ws.cmdline.prompt[0] == "Text {0}" and ws.cmdline.text_mode


def test_empty_enter_with_a_grip_held_only_drops_it(ws):
    add(ws, line(1, (0, 0), (10, 0)))
    ws.engine.last_command = "LINE"
    ws.surface._start_grip(1, "p1", np.zeros(2))
    ws.surface.submit("")
    assert ws.surface._grip is None and not ws.engine.busy and ws.cmdline.log == []


@pytest.mark.parametrize("typed, lines", [
    (["COPY", "0,0", "@5,0", ""], 2),        # Enter ends the copies
    (["co", "0,0", "<esc>"], 1),            # Escape cancels the command
    (["LINE", "0,5", "@5,0", ""], 2),
])
def test_a_command_typed_with_a_grip_held_drops_the_grip(ws, typed, lines):
    # as a command pressed in the ribbon does: Enter and Escape then belong to the command
    add(ws, line(1, (0, 0), (10, 0)))
    ws.engine.selection = [1]
    ws.surface._start_grip(1, "p1", np.zeros(2))
    for t in typed:
        if t == "<esc>":
            ws.surface.escape()
        else:
            ws.surface.submit(t)
    assert ws.surface._grip is None and not ws.engine.busy
    assert len(ws.surface.entities()) == lines


def _moved_once(ws):
    """Line 1 from (0, 100) to (40, 100), moved up by 10 as one undo step."""
    add(ws, line(1, (0, 100), (40, 100)))
    ws.surface.before_change()
    ws.surface.entities()[0] = line(1, (0, 110), (40, 110))
    ws.surface.entities_changed()
    ws.engine.selection = [1]
    ws.surface.draw()


@pytest.mark.parametrize("hold", ["grip", "carry"])
@pytest.mark.parametrize("step", ["<Control-z>", "<Control-y>"])
def test_an_undo_or_redo_drops_what_the_pointer_holds(ws, hold, step):
    # as it cancels a running command: the held grip or the carried objects were taken
    # from the drawing before the step, and the next click would change the one after it
    _moved_once(ws)
    if step == "<Control-y>":
        ws.surface.undo()
        ws.engine.selection = [1]
        ws.surface.draw()
    after = copy.deepcopy(ws.surface.entities()[0])
    at = (0, after["p1"][1])
    if hold == "grip":
        ws.surface._start_grip(1, "p1", np.array(at, dtype=float))
    else:
        press(ws, *ws.surface.to_screen((10, at[1])))
        move(ws, *ws.surface.to_screen((10, at[1] + 30)))
        assert ws.surface._objdrag is not None
    key(ws, step)
    stepped = copy.deepcopy(ws.surface.entities())
    assert stepped[0]["p1"][1] != after["p1"][1]
    if hold == "grip":
        press(ws, *ws.surface.to_screen((-30, 150)))
    else:
        release(ws, *ws.surface.to_screen((10, at[1] + 30)))
    assert ws.surface._grip is None and ws.surface._objdrag is None
    assert ws.surface.entities() == stepped


def _type(ws, steps):
    for t in steps:
        if isinstance(t, tuple):
            ws.engine.input_entity(*t)
        else:
            ws.surface.submit(t)


@pytest.mark.parametrize("before, after", [
    (["MOVE", "0,0"], ["@0,5"]),
    (["COPY", "0,0"], ["@0,5", ""]),
    (["FILLET", (1, (20, 100))], [(2, (0, 20))]),
    (["OFFSET", "", (1, (20, 100))], ["20,200", ""]),
], ids=["move", "copy", "fillet", "offset"])
def test_a_redo_leaves_a_running_command_that_holds_records(ws, before, after):
    # as an undo does: the command held line 1 as it was before the redo, and its next
    # step stored that one moved, filleted or copied (the redone move went, with no word)
    _moved_once(ws)
    add(ws, line(2, (0, 0), (0, 40)))
    ws.surface.undo()
    ws.engine.selection = [1]
    _type(ws, before)
    assert ws.engine.busy
    key(ws, "<Control-y>")
    redone = copy.deepcopy(ws.surface.entities())
    assert redone[0]["p1"] == [0, 110]
    _type(ws, after)
    ws.surface.escape()
    assert ws.surface.entities() == redone


def test_a_redo_with_nothing_to_redo_leaves_the_command_running(ws):
    ws.surface.run("LINE")
    ws.surface.submit("0,0")
    key(ws, "<Control-y>")
    assert ws.engine.busy and log(ws)[-1] == "Nothing to redo."


def test_entity_and_select_prompt_clicks(ws):
    add(ws, line(1, (0, 100), (100, 100)), line(2, (0, 150), (100, 150)))
    ws.surface.run("ERASE")
    x, y = ws.surface.to_screen((50, 100))
    press(ws, x, y)
    assert ws.engine.picking == [1]
    press(ws, x, y, state=1)
    assert ws.engine.picking == []
    press(ws, 700, 50)
    assert ws.surface._press["kind"] == "window"


def test_actions(ws, root):  # noqa: F811
    add(ws, line(1, (0, 0), (10, 0)), line(2, (0, 5), (10, 5)))
    ws.engine.selection = [2]
    assert ws.surface.action("selectall") is None and ws.engine.selection == []
    ws.surface.action("update")
    ws.surface.busy = True   # the deferred update only notes the request
    ws.surface.action("export")
    assert ws.surface.action("no such action") is None
    root.update()
    assert ws.engine.selection == [1, 2] and ("export", ".pdf") in ws.calls and ws.surface._again
    assert ws.surface.action("layers") is None and ws.app.inspector == []
    ws.book = types.SimpleNamespace(select=lambda i: ws.calls.append(("tab", i)))
    ws._show_layer_list = lambda: ws.calls.append("layer list")
    ws.surface.action("layers")
    assert ws.app.inspector == [True] and ws.calls[-2:] == [("tab", 0), "layer list"]


# ---- command preview -------------------------------------------------------------------------

def test_rubber_band_and_input_box(ws):
    ws.surface.run("LINE")
    ws.engine.input_point((0, 0))
    ws.surface._mouse = (100.0, 100.0)
    ws.surface._command_preview(np.array([0.0, 25.0]))
    ghosts = ws.canvas.find_withtag("ghostitem")
    assert len(ghosts) == 1 and set(ws.surface._ghosts) == set(ghosts)
    assert ws.canvas.itemcget(ghosts[0], "fill") == "#E0731F"
    assert float(ws.canvas.itemcget(ghosts[0], "width")) == 1.5
    (text,) = [i for i in ws.canvas.find_withtag("dyn") if ws.canvas.type(i) == "text"]
    assert ws.canvas.itemcget(text, "text").endswith("25.000 < 90.0°")
    ws.surface._command_preview(np.array([0.0, 30.0]))
    assert len(ws.canvas.find_withtag("ghostitem")) == 1


def test_preview_records_keep_their_keys(ws):
    from qorvane.draft.commands import Prompt
    rec = {"type": "line", "p1": [0, 0], "p2": [5, 5]}
    ws.engine.gen = iter(())
    ws.engine.prompt = Prompt("number", "Count", base=(0.0, 0.0), preview=lambda q: [rec])
    ws.surface._mouse = None
    ws.surface._command_preview(np.array([12.5, -3.25]))
    assert "layer" not in rec and ws.canvas.find_withtag("ghostitem")
    assert not ws.canvas.find_withtag("dyn")


# ---- context menu ----------------------------------------------------------------------------

def menu_labels(ws, monkeypatch):
    menus = []
    monkeypatch.setattr("tkinter.Menu.tk_popup", lambda m, x, y: menus.append(m))
    ws.surface._context_menu(ws.surface._tk_ev(ev(5, 5), 3))
    m = menus[-1]
    return [m.entrycget(i, "label") if m.type(i) != "separator" else "-"
            for i in range(m.index("end") + 1)]


def test_context_menu_entries(ws, monkeypatch):
    assert menu_labels(ws, monkeypatch) == ["Undo", "Redo", "Zoom extents", "Select all"]
    add(ws, line(1, (0, 0), (10, 0)))
    ws.engine.last_command = "LINE"
    ws.engine.selection = [1]
    assert menu_labels(ws, monkeypatch) == [
        "Repeat LINE", "-", "Erase", "Move", "Copy", "Rotate", "Scale", "Mirror", "Properties",
        "-", "Undo", "Redo", "Zoom extents", "Select all"]


# ---- window selection ------------------------------------------------------------------------

def locked_and_off(ws):
    for name, on, lk in (("Off", False, False), ("Locked", True, True)):
        ws.doc["layers"].append({"name": name, "on": on, "locked": lk, "colour": 7,
                                 "linetype": "continuous", "lineweight": 0.25})


def drag_window(ws, a, b, state=0):
    ax, ay = ws.surface.to_screen(a)
    bx, by = ws.surface.to_screen(b)
    press(ws, ax, ay, state=state)
    move(ws, bx, by, state=state)
    rect = ws.canvas.find_withtag("window")
    look = (ws.canvas.itemcget(rect[0], "outline"), ws.canvas.itemcget(rect[0], "dash"))
    release(ws, bx, by, state=state)
    return look


def test_crossing_takes_what_it_cuts_window_only_what_is_inside(ws):
    locked_and_off(ws)
    add(ws, line(1, (0, 50), (200, 50)), line(2, (0, 60), (200, 60), layer="Off"),
        line(3, (0, 70), (200, 70), layer="Locked"), line(4, (20, 40), (30, 40)))
    look = drag_window(ws, (10, 30), (50, 80))
    assert look == (widgets.PAL.get("accent", "#3874D8"), "") and ws.engine.selection == [4]
    look = drag_window(ws, (50, 80), (10, 30))
    assert look == ("#2E9F5B", "4 3") and ws.engine.selection == [4, 1]
    drag_window(ws, (50, 80), (10, 30), state=1)
    assert ws.engine.selection == []


@pytest.mark.parametrize("e", [
    {"type": "circle", "c": [0.0, 0.0], "r": 1e300},
    {"type": "arc", "c": [0.0, 0.0], "r": 1e300, "a0": 0.0, "a1": 90.0},
], ids=["circle", "arc"])
def test_a_crossing_window_over_a_far_circle_takes_it(ws, e):
    # the window crosses the outline between two of its samples: the crossings with its
    # edges were worked out from squares beyond the floats, and found none
    add(ws, dict(e, id=1, layer="0"))
    c = ws.canvas
    c.s = 1e4 / 1e300                                 # the radius 10,000 pixels
    c.ox, c.oy = 450.0 - 0.999 * 1e4, 320.0 + 0.045 * 1e4
    ws.surface.reindex()
    drag_window(ws, (1.003e300, 0.06e300), (0.995e300, 0.03e300))
    assert ws.engine.selection == [1]


@pytest.mark.parametrize("lo, hi, touches", [
    ((-2, -2), (2, 2), False), ((8, -2), (12, 2), True), ((-12, -12), (-8, -8), False)])
def test_touches_box_circle(lo, hi, touches):
    from qorvane.gui._sheetcanvas import SheetSurface
    e = {"type": "circle", "c": [0, 0], "r": 10.0}
    assert SheetSurface._touches_box(e, np.array(lo, float), np.array(hi, float)) == touches


# ---- grips -----------------------------------------------------------------------------------

def test_quadrant_grip_put_down_seven_out(ws):
    add(ws, {"id": 1, "type": "circle", "c": [100.0, 100.0], "r": 3.0, "layer": "0"})
    ws.engine.selection = [1]
    ws.surface._draw_selection()
    x, y = ws.surface.to_screen((103.0, 100.0))
    press(ws, x + 5, y)
    assert ws.surface._grip["key"] == ("r", 0)
    assert ws.cmdline.prompt[0] == "Move the grip to its new place (Esc to leave it)"
    ws.aids["osnap"] = False
    move(ws, *ws.surface.to_screen((107.0, 100.0)))
    assert ws.canvas.find_withtag("ghostitem") and ws.surface.find(1)["r"] == 3.0
    press(ws, *ws.surface.to_screen((107.0, 100.0)))
    assert ws.surface.find(1)["r"] == pytest.approx(7.0) and ws.surface._grip is None
    assert len(ws.surface._undo) == 1 and ws.engine.selection == [1]
    ws.surface.undo()
    assert ws.surface.find(1)["r"] == 3.0


def test_grip_of_the_first_selected_wins_and_esc_leaves_it(ws):
    add(ws, line(1, (0, 100), (50, 100)), line(2, (50, 100), (90, 120)))
    ws.engine.selection = [2, 1]
    assert ws.surface._grip_at(*ws.surface.to_screen((50, 100)))[:2] == (2, "p1")
    ws.surface._start_grip(2, "p1", np.array([50.0, 100.0]))
    ws.surface.escape()
    assert ws.surface._grip is None and ws.surface._undo == []
    assert ws.cmdline.prompt[0] == "Type a command"


# ---- hover -----------------------------------------------------------------------------------

def test_hover_prefers_entities_then_annotations_then_views(ws):
    ws.sheet = S.Sheet(views={"front": S.square_view((100, 100))},
                       groups=[{"key": "label:front", "box": (100, 90, 120, 95)}])
    add(ws, line(1, (0, 50), (50, 50)))
    ws.surface._hover(np.array([25.0, 50.0]))
    assert len(ws.canvas.find_withtag("hover")) == 1
    ws.surface._hover(np.array([110.0, 92.0]))
    (box,) = ws.canvas.find_withtag("hover")
    assert ws.canvas.type(box) == "rectangle" and ws.canvas.cget("cursor") == "fleur"
    ws.canvas.configure(cursor="")
    ws.surface._hover(np.array([110.0, 110.0]))
    assert ws.canvas.cget("cursor") == "fleur" and not ws.canvas.find_withtag("hover")
    ws.surface.busy = True
    ws.canvas.configure(cursor="")
    ws.surface._hover(np.array([110.0, 110.0]))
    assert ws.canvas.cget("cursor") == ""


# ---- carrying --------------------------------------------------------------------------------

def three_selected(ws):
    add(ws, line(1, (0, 100), (40, 100)), line(2, (0, 120), (40, 120)),
        line(3, (0, 140), (40, 140)))
    ws.surface.draw()
    ws.engine.selection = [1, 2, 3]


def test_three_objects_dropped_moved_by_3_4(ws):
    three_selected(ws)
    x, y = ws.surface.to_screen((10, 100))
    press(ws, x, y)
    assert ws.surface._objdrag["ids"] == [1, 2, 3]
    before = ws.canvas.coords(ws.canvas.find_withtag("e2")[0])
    move(ws, *ws.surface.to_screen((13, 104)))
    after = ws.canvas.coords(ws.canvas.find_withtag("e2")[0])
    k = ws.canvas.s
    assert np.subtract(after, before) == pytest.approx([3 * k, -4 * k, 3 * k, -4 * k])
    (tip,) = [i for i in ws.canvas.find_withtag("dyn") if ws.canvas.type(i) == "text"]
    assert ws.canvas.itemcget(tip, "text") == "5.00 < 53.1°"
    release(ws, *ws.surface.to_screen((13, 104)))
    assert log(ws)[-1] == "Moved 3 object(s) 5.00 mm." and len(ws.surface._undo) == 1
    assert ws.surface.find(3)["p1"] == pytest.approx([3, 144])
    ws.surface.undo()
    assert [ws.surface.find(i)["p1"][1] for i in (1, 2, 3)] == [100, 120, 140]


def test_escape_in_a_carry_puts_everything_back(ws):
    three_selected(ws)
    before = ws.canvas.coords(ws.canvas.find_withtag("e1")[0])
    press(ws, *ws.surface.to_screen((10, 100)))
    move(ws, *ws.surface.to_screen((30, 90)))
    ws.surface.escape()
    assert ws.canvas.coords(ws.canvas.find_withtag("e1")[0]) == pytest.approx(before)
    assert ws.surface._objdrag is None and ws.surface._undo == []
    assert ws.engine.selection == [1, 2, 3]
    assert ws.surface.find(1)["p1"] == [0, 100]


@pytest.mark.parametrize("to, d", [((20, 103), (10, 0)), ((13, 110), (0, 10)),
                                   ((15, 105), (5, 0))])
def test_shift_keeps_the_larger_component(ws, to, d):
    three_selected(ws)
    press(ws, *ws.surface.to_screen((10, 100)))
    move(ws, *ws.surface.to_screen(to), state=1)
    assert ws.surface._objdrag["d"] == pytest.approx(d)


def test_annotation_drop_adds_to_its_offset(ws):
    ws.sheet = S.Sheet(groups=[{"key": "label:front", "box": (100, 90, 120, 95)},
                               {"key": "size:a", "box": (105, 91, 108, 94)}])
    ws.spec["text_moves"] = {"size:a": [2.0, 1.0]}
    ws.surface.busy = True   # the layout the drop asks for is only noted
    assert ws.surface._group_at(np.array([106.0, 92.0])) == 1
    ws.surface.busy = False
    started = []
    ws.surface.update_sheet = lambda: started.append(1)
    press(ws, *ws.surface.to_screen((106.0, 92.0)))
    assert ws.surface._annodrag["j"] == 1
    move(ws, *ws.surface.to_screen((116.0, 80.0)))
    move(ws, *ws.surface.to_screen((107.234, 91.5)))
    release(ws, *ws.surface.to_screen((107.234, 91.5)))
    assert ws.spec["text_moves"]["size:a"] == [3.23, 0.5]
    assert started == [1] and ws.app.changes == 1


def test_small_annotation_drop_stores_nothing(ws):
    ws.sheet = S.Sheet(groups=[{"key": "label:front", "box": (100, 90, 120, 95)}])
    ws.surface.update_sheet = lambda: pytest.fail("no layout")
    ws.surface._annodrag = {"j": 0, "q": np.zeros(2), "x": 0, "y": 0, "moved": True,
                            "d": np.array([0.04, 0.0]), "px": (0.0, 0.0)}
    ws.surface._drop_annotation()
    assert "text_moves" not in ws.spec


# ---- views -----------------------------------------------------------------------------------

@pytest.mark.parametrize("name, moves, stored", [
    ("top", [(5, 3)], [0.0, 3.0]), ("right", [(5, 3)], [5.0, 0.0]),
    ("front", [(5, 3)], [5.0, 3.0]), ("iso", [(1.111, 0), (1.111, 0)], [2.22, 0.0])])
def test_move_view_keeps_alignment(ws, name, moves, stored):
    ws.surface.update_sheet = lambda: None
    for dx, dy in moves:
        ws.surface.move_view(name, dx, dy)
    assert ws.spec["moves"][name] == stored and ws.app.changes == len(moves)


def test_reset_moves_empties_both_maps(ws):
    started = []
    ws.surface.update_sheet = lambda: started.append(1)
    ws.surface.reset_moves()
    assert started == [] and ws.app.changes == 0
    ws.spec["text_moves"] = {"label:front": [1.0, 2.0]}
    ws.panel_parent = ws
    ws.surface.reset_moves()
    assert ws.spec["moves"] == {} and ws.spec["text_moves"] == {}
    assert started == [1] and "build_panel" in ws.calls


@pytest.mark.parametrize("q, name", [((97.0, 110.0), "front"), ((95.0, 110.0), None),
                                     ((125.0, 110.0), "right"), ((123.0, 110.0), "right")])
def test_view_at_grown_boxes_later_wins(ws, q, name):
    ws.sheet = S.Sheet(views={"front": S.square_view((100, 100)),
                              "right": S.square_view((126, 100))})
    assert ws.surface.view_at(np.array(q)) == name


def test_dragging_the_front_view_carries_top_and_right(ws):
    ws.sheet = S.Sheet(views={"front": S.square_view((100, 100)),
                              "top": S.square_view((100, 140)),
                              "right": S.square_view((140, 100))})
    ws.surface.update_sheet = lambda: None
    press(ws, *ws.surface.to_screen((110.0, 150.0)))
    assert ws.surface._drag["name"] == "top"
    assert ws.status.cget("text") == "Moving the top view: release where it should go."
    move(ws, *ws.surface.to_screen((118.0, 153.0)))
    assert ws.surface._drag["d"] == pytest.approx((0.0, 3.0))
    release(ws, *ws.surface.to_screen((118.0, 153.0)))
    assert ws.spec["moves"] == {"top": [0.0, 3.0]} and not ws.canvas.find_withtag("dragghost")
    ws.surface._start_drag("front", np.array([110.0, 110.0]))
    assert len(ws.surface._drag["segs"]) == 6 and len(ws.canvas.find_withtag("dragghost")) == 6


def test_a_short_view_drag_changes_nothing(ws):
    ws.sheet = S.Sheet(views={"top": S.square_view((100, 140))})
    ws.surface.update_sheet = lambda: pytest.fail("no layout")
    ws.surface._start_drag("top", np.array([110.0, 150.0]))
    ws.surface._drag_to(np.array([130.0, 150.3]))
    ws.surface._end_drag()
    assert "moves" not in ws.spec and ws.surface._drag is None


# ---- text editing ----------------------------------------------------------------------------

def test_text_edited_in_place(ws, root):  # noqa: F811
    add(ws, {"id": 1, "type": "text", "p": [50.0, 100.0], "text": "AB", "h": 3.5, "layer": "0"})
    x, y = ws.surface.to_screen((51.0, 101.0))
    ws.surface._double(ev(x, y))
    (win,) = ws.canvas.find_withtag("inplace")
    entry = ws.surface._inplace
    assert ws.canvas.itemcget(win, "anchor") == "sw" and int(entry.cget("width")) == 12
    entry.delete(0, "end")
    entry.insert(0, "XY")
    entry.focus_force()
    root.update()
    entry.event_generate("<Return>")
    root.update()
    assert ws.surface.find(1)["text"] == "XY" and len(ws.surface._undo) == 1
    ws.surface._double(ev(x, y))
    ws.surface._inplace.focus_force()
    root.update()
    ws.surface._inplace.event_generate("<Escape>")
    root.update()
    assert ws.surface.find(1)["text"] == "XY" and len(ws.surface._undo) == 1
    ws.surface.run("LINE")
    ws.surface._double(ev(x, y))
    assert not ws.canvas.find_withtag("inplace")


def test_text_dialog_places_or_cancels(ws, root):  # noqa: F811
    out = []

    def place():
        ws.surface._dialog.update()
        box = [w for w in ws.surface._dialog.winfo_children() if w.winfo_class() == "Text"][0]
        box.insert("end", " two")
        buttons = [b for f in ws.surface._dialog.winfo_children() for b in f.winfo_children()]
        next(b for b in buttons if b.cget("text") == "Place text").invoke()

    ws.after(50, place)
    out.append(ws.surface._text_dialog("one"))
    ws.after(50, lambda: ws.surface._dialog.destroy())
    out.append(ws.surface._text_dialog("x"))
    assert out == ["one two", None]



@pytest.mark.parametrize("keys, stays, answer", [
    (["Escape"], False, None),                 # Escape cancels, as Cancel does
    (["a", "Return", "b"], True, "onea\nb"),   # Return starts a new line; Place text places
])
def test_text_dialog_takes_the_keyboard(ws, root, keys, stays, answer):  # noqa: F811
    ws.canvas.focus_force()
    root.update()
    seen = []

    def type_keys():
        top = ws.surface._dialog
        box = next(w for w in top.winfo_children() if w.winfo_class() == "Text")
        box.mark_set("insert", "end")
        focus = root.focus_get()
        seen.append((top.grab_current() is top, focus and focus.winfo_class()))
        for k in keys:
            w = root.focus_get() or root
            w.event_generate("<KeyPress>", keysym=k)
            root.update()
        seen.append(bool(top.winfo_exists()))
        if top.winfo_exists():
            buttons = [b for f in top.winfo_children() for b in f.winfo_children()]
            next(b for b in buttons if b.cget("text") == "Place text").invoke()

    ws.after(100, type_keys)
    got = ws.surface._text_dialog("one")
    assert seen == [(True, "Text"), stays] and got == answer
    assert root.focus_get() is ws.canvas             # and gives the keyboard back

def _grip_far(ws):
    ws.surface._start_grip(1, ("r", 0), np.array([5e307, 0.0]))
    ws.surface._end_grip(np.array([-1.5e308, 0.0]))    # a radius of 2e308


def _carry_far(ws):
    ws.surface._objdrag = {"ids": [1], "q": np.zeros(2), "x": 0, "y": 0, "moved": True,
                           "d": np.array([1.5e308, 0.0]), "px": (0.0, 0.0)}
    ws.surface._drop_objects()


def _text_far(ws):
    long = "W" * 5000                                    # 5000 letters of 1e305 mm
    x, y = ws.surface.to_screen((50.0, 100.0))
    ws.surface._double(ev(x, y))
    box = ws.surface._inplace
    if box is not None and box.winfo_exists():           # a one-line text
        box.delete(0, "end")
        box.insert(0, long)
        box.focus_force()
        ws.update()
        box.event_generate("<Return>")
        ws.update()


@pytest.mark.parametrize("edit, text", [
    (_grip_far, "A"), (_carry_far, "A"), (_text_far, "A"), (_text_far, "A\nB"),
], ids=["grip", "carried", "text in place", "text query"])
def test_a_direct_edit_beyond_the_floats_is_refused(ws, monkeypatch, edit, text):
    # as a command refuses it: nothing changes, no undo step, the command line says why
    add(ws, {"id": 1, "type": "circle", "c": [5e307, 0.0], "r": 1.0, "layer": "0"},
        {"id": 2, "type": "text", "p": [50.0, 100.0], "text": text, "h": 1e305, "layer": "0"})
    monkeypatch.setattr(widgets, "ask_string", lambda *a, **k: "W" * 5000)
    ws.engine.selection = [1]
    ents = copy.deepcopy(ws.surface.entities())
    edit(ws)
    assert ws.surface.entities() == ents and ws.surface._undo == []
    assert log(ws)[-1] == Cmd.TOO_FAR


# ---- escape, notices and the smaller paths ---------------------------------------------------

def carry(ws):
    ws.surface._objdrag = {"ids": [1], "q": np.zeros(2), "x": 0, "y": 0, "moved": False,
                           "d": np.zeros(2), "px": (0.0, 0.0)}


@pytest.mark.parametrize("setup, left", [
    (lambda w: (carry(w), setattr(w.tools, "tool", "section")),
     lambda w: w.surface._objdrag is None and w.tools.tool == "section"),
    (lambda w: (setattr(w.tools, "tool", "section"),
                w.surface._start_grip(1, "p1", np.zeros(2))),
     lambda w: w.tools.tool is None and w.surface._grip is not None),
    (lambda w: (w.surface._start_grip(1, "p1", np.zeros(2)), setattr(w.tools, "_sel", 0)),
     lambda w: w.surface._grip is None and w.tools._sel == 0),
    (lambda w: (w.surface.run("LINE"), setattr(w.tools, "_sel", 0)),
     lambda w: w.tools._sel is None and w.engine.busy),
    (lambda w: w.surface.run("LINE"),
     lambda w: not w.engine.busy and w.cmdline.log[-1][0] == "*Cancel*"),
])
def test_escape_cancels_the_first_that_applies(ws, setup, left):
    add(ws, line(1, (0, 0), (10, 0)))
    setup(ws)
    ws.surface.escape()
    assert left(ws)


def test_escape_clears_a_selection_and_brings_the_idle_prompt_back(ws):
    add(ws, *[line(i, (0, i), (10, i)) for i in (1, 2, 3)])
    ws.engine.selection = [1, 2, 3]
    ws.surface.selection_changed()
    assert ws.status.cget("text") == "3 selected"
    assert ws.cmdline.prompt[0] == "3 selected: type a command for them, drag a grip, or Delete"
    ws.surface.escape()
    assert ws.engine.selection == [] and ws.cmdline.prompt[0] == "Type a command"
    assert ws.status.cget("text") == "A3, 1:2" and ws.cmdline.popups_hidden == 1


def test_movable_follows_the_layer_lock(ws):
    ws.doc["layers"][0]["locked"] = True
    ws.doc["layers"].append({"name": "Free", "on": False, "locked": False, "colour": 7,
                             "linetype": "continuous", "lineweight": 0.25})
    ws.surface.entities().extend([line(1, (0, 0), (10, 0), layer="nowhere"),
                                  line(2, (0, 5), (10, 5), layer="Free")])
    assert [ws.surface._movable(i) for i in (1, 2, 99)] == [False, True, False]


def test_grip_on_a_vanished_entity_is_dropped_without_a_step(ws):
    add(ws, line(1, (0, 0), (10, 0)))
    ws.surface._start_grip(1, "p1", np.zeros(2))
    ws.surface.entities().clear()
    ws.surface._grip_preview(np.array([3.0, 3.0]))
    assert not ws.canvas.find_withtag("ghostitem")
    ws.surface._end_grip(np.array([3.0, 3.0]))
    assert ws.surface._grip is None and ws.surface._undo == []
    assert ws.cmdline.prompt[0] == "Type a command"


def test_a_grip_that_cannot_move_changes_nothing(ws):
    add(ws, {"id": 1, "type": "pline", "pts": [[0, 0], [5, 5]], "layer": "0"})
    ws.surface._start_grip(1, ("v", 7), np.zeros(2))
    ws.surface._grip_preview(np.array([3.0, 3.0]))
    assert not ws.canvas.find_withtag("ghostitem") and ws.surface._grip is not None
    ws.surface._end_grip(np.array([3.0, 3.0]))
    assert ws.surface._undo == [] and ws.surface.find(1)["pts"] == [[0, 0], [5, 5]]


def test_menu_move_takes_the_selection(ws, monkeypatch, root):  # noqa: F811
    add(ws, line(1, (0, 0), (10, 0)))
    ws.engine.selection = [1]
    menus = []
    monkeypatch.setattr("tkinter.Menu.tk_popup", lambda m, x, y: menus.append(m))
    ws.surface._context_menu(ws.surface._tk_ev(ev(5, 5), 3))
    m = menus[-1]
    m.invoke(next(i for i in range(m.index("end") + 1)
                  if m.type(i) == "command" and m.entrycget(i, "label") == "Move"))
    assert ws.engine.name == "MOVE" and ws.engine.prompt.kind == "point"


def test_keyword_click_answers_the_prompt(ws):
    ws.surface.run("LINE")
    for q in ((0, 0), (10, 0), (10, 10)):
        ws.engine.input_point(q)
    ws.surface.keyword("Close")
    assert not ws.engine.busy and len(ws.surface.entities()) == 3


def test_multiline_text_is_edited_in_the_string_dialog(ws, monkeypatch):
    add(ws, {"id": 1, "type": "text", "p": [50.0, 100.0], "text": "A\nB", "h": 3.5,
             "layer": "0"})
    answers = iter([None, "A\nC"])
    monkeypatch.setattr(widgets, "ask_string", lambda *a, **k: next(answers))
    x, y = ws.surface.to_screen((51.0, 101.0))
    ws.surface._double(ev(x, y))
    assert ws.surface.find(1)["text"] == "A\nB" and ws.surface._undo == []
    ws.surface._double(ev(x, y))
    assert ws.surface.find(1)["text"] == "A\nC" and len(ws.surface._undo) == 1


def test_redraw_of_own_entities_keeps_tool_markers(ws):
    ws.tools.clicks = [("view", np.array([50.0, 50.0]))]
    ws.surface.draw()
    assert ws.canvas.find_withtag("marker")
    add(ws, line(1, (0, 0), (10, 0)))
    ws.surface._redraw_own()
    assert ws.canvas.find_withtag("marker") and ws.canvas.find_withtag("e1")


def test_hover_on_a_view_dimension_shows_the_hand(ws):
    ws.sheet = S.Sheet(views={"front": S.square_view((100, 100))},
                       groups=[{"key": "size:a", "box": (100, 90, 120, 95)}])
    ws.dims = {0: (110.0, 92.0)}
    ws.surface._hover(np.array([110.0, 92.0]))
    assert ws.canvas.cget("cursor") == "hand2" and not ws.canvas.find_withtag("hover")
    press(ws, *ws.surface.to_screen((110.0, 92.0)))
    assert ws.tools._dimdrag == {"i": 0, "q": pytest.approx((110, 92)), "moved": False}
    assert ws.tools._sel == 0



def test_jobs_asked_for_before_the_sheet_closes_never_run(root):  # noqa: F811
    w = S.StandInSheet(root, S.App(root))
    w.pack(fill="both", expand=True)
    root.update()
    w.surface._schedule(1)
    w.surface._catch_up_job = w.after_idle(w.surface._catch_up)
    jobs = {w.surface._redraw_job, w.surface._catch_up_job}
    w.destroy()
    assert not jobs & set(root.tk.splitlist(root.tk.call("after", "info")))


def _palette_host(ws):
    # the workspace's side of the palettes, as the drawing workspace hands them over
    sf = ws.surface
    names = ("find", "before_change", "entities_changed", "message", "layers_changed",
             "leave_command")
    return types.SimpleNamespace(doc=ws.doc, **{n: getattr(sf, n) for n in names
                                                if hasattr(sf, n)})


@pytest.mark.parametrize("steps, edit", [
    (["MOVE", "0,0"], "colour"), (["ROTATE", "0,0"], "colour"), (["COPY", "0,0"], "colour"),
    (["FILLET", (1, (20, 100))], "colour"), (["MOVE", "0,0"], "rename"),
], ids=["move", "rotate", "copy", "fillet", "rename under a move"])
def test_a_palette_change_leaves_a_running_command_that_holds_records(ws, monkeypatch, steps,
                                                                      edit):
    # the command held line 1 as it was before the palette's change; its next step stored
    # that one moved, turned or filleted over it, and the colour or layer name went
    from qorvane.gui import drafting as D
    add(ws, line(1, (0, 100), (100, 100), layer="Hidden"), line(2, (0, 0), (0, 40)))
    ws.engine.selection = [1]
    _type(ws, steps)
    assert ws.engine.busy
    host = _palette_host(ws)
    if edit == "colour":
        pp = D.PropertiesPalette(ws, host)
        pp.refresh([ws.surface.find(1)])
        box = pp.body.winfo_children()[1].grid_slaves(column=1)[::-1][1]
        box.set("Red")
        box.event_generate("<<ComboboxSelected>>")
    else:
        lp = D.LayersPalette(ws, host)
        monkeypatch.setattr(widgets, "ask_string", lambda *a, **k: "Walls")
        monkeypatch.setattr(lp.tree, "identify_column", lambda x: "#0")
        monkeypatch.setattr(lp.tree, "identify_row", lambda y: "2")
        lp._double(types.SimpleNamespace(x=5, y=5))
    changed = copy.deepcopy(ws.surface.entities())
    assert changed[0]["colour" if edit == "colour" else "layer"] == \
        (1 if edit == "colour" else "Walls")
    _type(ws, ["@0,5", (2, (0, 20))])                  # what the command would have taken
    ws.surface.escape()
    assert ws.surface.entities()[:2] == changed[:2]
    ws.surface.undo()
    assert "colour" not in ws.surface.entities()[0] and ws.surface.entities()[0]["layer"] == \
        "Hidden"


def _lock(ws, row):
    # a click on the lock cell of layer ``row`` in the layers palette, as the workspace hosts it
    from qorvane.gui import drafting as D
    lp = D.LayersPalette(ws, _palette_host(ws))
    col = "#%d" % (lp.COLS.index("lock") + 1)
    lp.tree.identify_row = lambda y: str(row)
    lp.tree.identify_column = lambda x: col
    lp._click(types.SimpleNamespace(x=200, y=5))
    assert ws.doc["layers"][row]["locked"]


@pytest.mark.parametrize("steps, row, left, after", [
    (["MOVE", "0,0"], 2, True, ["@0,5"]),
    (["COPY", "0,0"], 2, True, ["@0,5"]),
    (["FILLET", (1, (20, 100))], 2, True, [(2, (0, 20))]),
    (["BREAK", (1, (20, 100))], 2, True, ["40,100"]),
    (["STRETCH", "90,90", "110,110", "0,0"], 2, True, ["@5,0"]),
    (["MOVE", "0,0"], 3, False, ["@0,5"]),
    (["LINE", "0,0"], 2, False, ["@0,5", ""]),
], ids=["move", "copy", "fillet", "break", "stretch", "another layer locked",
        "a line drawn"])
def test_locking_a_layer_leaves_a_command_that_holds_its_objects(ws, steps, row, left, after):
    # the command was handed line 1 before its layer was locked, and its next step moved,
    # copied, filleted, broke or stretched it all the same
    add(ws, line(1, (0, 100), (100, 100), layer="Hidden"), line(2, (0, 0), (0, 40)))
    if steps[0] in ("MOVE", "COPY"):
        ws.engine.selection = [1]
    _type(ws, steps)
    assert ws.engine.busy
    before = copy.deepcopy(ws.surface.entities())
    _lock(ws, row)
    assert ws.engine.busy is not left
    _type(ws, after)
    ws.surface.escape()
    if left:
        assert ws.surface.entities() == before and "*Cancel*" not in log(ws)
    else:
        assert ws.surface.entities() != before


def test_locking_the_layer_of_an_object_already_extended_leaves_extend_running(ws):
    # EXTEND changed line 1 at once: holding nothing of the layer, it goes on to the next pick
    add(ws, line(1, (0, 0), (0, 40), layer="Hidden"), line(2, (-50, 100), (50, 100)))
    _type(ws, ["EXTEND", "", (1, (0, 39))])
    assert ws.surface.entities()[0]["p2"] == pytest.approx([0, 100]) and ws.engine.busy
    _lock(ws, 2)
    assert ws.engine.busy
