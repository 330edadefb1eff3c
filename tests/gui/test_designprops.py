"""Property panel of the Design workspace: the panel core, field widgets with equations and
the field sets of the twenty kinds with their enabling rules."""

import pytest

from qorvane import sketch
from qorvane.gui import widgets
from qorvane.units import UnitSystem
from tests.gui import _designprops_stand_in as S

pytestmark = pytest.mark.usefixtures("_restore_widget_state")



@pytest.fixture(autouse=True)
def design(monkeypatch):
    """The Design module's names the panel uses (stood in where the tree lacks them)."""
    return S.install(monkeypatch)

HEIGHT = [{"name": "height", "expr": "40 mm"}]


@pytest.fixture
def panel(root):
    """open_panel in a millimetre display; the frames go with the test."""
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    root.geometry("420x1000+0+0")
    made = []

    def make(*a, **kw):
        ws, p = S.open_panel(root, *a, **kw)
        made.append(ws.parent)
        return ws, p

    yield make
    for w in made:
        w.destroy()


def states(p, *keys):
    return tuple(str(p.widgets[k].cget("state")) for k in keys)


def pick(p, key, stored):
    """Choose the entry of ``stored`` in the choice ``key`` as the user does."""
    label = dict(p.widgets[key + "_choices"])[stored]
    p.v[key].set(label)


# ---- core ---------------------------------------------------------------------------------

@pytest.mark.parametrize("kind, name, params, keys, titles", [
    ("loft", "L", {"sections": [sketch.new(), sketch.new(), sketch.new()]},
     ["sections.0", "sections.1", "sections.2"],
     ["Section 1 of 'L'", "Section 2 of 'L'", "Section 3 of 'L'"]),
    ("loft", "L", {}, [], []),
    ("sweep", "S", {}, ["sketch", "path"], ["Profile of 'S'", "Path of 'S'"]),
    ("extrude", "", {}, ["sketch"], ["Sketch of ''"]),
    ("hole", "H", {}, ["sketch"], ["Sketch of 'H'"]),
    ("fillet", "F", {}, [], []),
    ("pattern_linear", "P", {}, [], []),
    ("combine", "C", {}, [], []),
])
def test_sketch_keys_and_titles(kind, name, params, keys, titles):
    from qorvane.gui._designprops import PropertyPanel
    p = PropertyPanel(S.Workspace(None), {"name": name, "kind": kind, "params": params}, 0, True)
    assert p.sketch_keys() == keys
    assert [p.sketch_title(k) for k in keys] == titles


def test_get_and_set_sketch_address_the_records_themselves():
    from qorvane.gui._designprops import PropertyPanel
    secs = [sketch.new(), sketch.new(), sketch.new()]
    p = PropertyPanel(S.Workspace(None), {"name": "L", "kind": "loft",
                                          "params": {"sections": secs}}, 0, True)
    assert p.get_sketch("sections.1") is secs[1]
    other = sketch.new("YZ")
    p.set_sketch("sections.1", other)
    assert p.q["sections"] == [secs[0], other, secs[2]] and p.q["sections"] is secs


def test_layout_order_and_first_preview(panel, root):
    ws, p = panel("fillet", params={"radius": 0.002, "edges": []})
    root.update()
    assert p.f["name"] == "" or p.v["name"].get() == p.f["name"]
    # the build ends by scheduling the first preview 10 ms later; the name schedules none
    assert ws.app.root.pending() == [10]
    ws.app.root.timers.clear()
    p.v["name"].set("Round")
    assert ws.app.root.pending() == []
    head, bar = ws.parent.winfo_children()[0], None
    for w in ws.parent.winfo_children():
        if w.winfo_class() == "TFrame" and any(c.winfo_class() == "TButton"
                                               and c.cget("text") == "Preview"
                                               for c in w.winfo_children()):
            bar = w
    tools = [c for c in head.winfo_children() if c.winfo_class() == "TButton"]
    ok = next(b for b in tools if str(b.cget("command")).endswith("ok"))
    cancel = next(b for b in tools if b is not ok)
    assert ok.winfo_x() < cancel.winfo_x()
    texts = {b.cget("text"): b.winfo_x() for b in bar.winfo_children()}
    assert texts["Preview"] < texts["Cancel"] < texts["OK"]


@pytest.mark.parametrize("kind", sorted(S.KIND_LABEL))
@pytest.mark.parametrize("empty", [False, True], ids=["new_feature", "empty params"])
def test_every_kind_builds_and_reads(panel, design, kind, empty):
    f = design.new_feature(kind, "add", [S.feature("Base")], "XY")
    if empty:
        f["params"] = {k: v for k, v in f["params"].items()
                       if k in ("sketch", "path", "sections")}
    ws, p = panel(f=f, feats=[S.feature("Base", params={"sketch": sketch.new()})])
    p.read(check=False)
    assert p.f["name"] == f["name"]


# ---- field widgets -------------------------------------------------------------------------

def test_length_field_shows_display_units_and_reads_metres(panel):
    ws, p = panel("fillet", params={"radius": 0.025, "edges": []}, parameters=HEIGHT)
    assert p.v["radius"].get() == "25"
    units = [w.cget("text") for w in p.form.frame.grid_slaves(column=2)]
    assert "mm" in units
    p.f["expr"] = {"radius": {"text": "old", "unit": "mm"}}
    p.v["radius"].set("10")
    assert p._len("radius") == pytest.approx(0.01)
    assert "expr" not in p.f


@pytest.mark.parametrize("typed, unit, metres", [
    ("height / 2 + 1", "in", 0.0454),             # left as it was: its inches stay
    (" height / 2 + 1 ", "in", 0.0454),
    ("height / 2 + 2", "mm", 0.022),              # typed anew: the display unit
])
def test_an_equation_left_as_it_was_keeps_its_unit(panel, typed, unit, metres):
    """A feature whose radius equation was typed in inches, read again in a millimetre
    display (its form opened and OK pressed after another field's change): the same text
    was stored in millimetres, and 20 mm + 1 in became 21 mm."""
    ws, p = panel("fillet", params={"radius": 0.0454, "edges": []}, parameters=HEIGHT)
    p.f["expr"] = {"radius": {"text": "height / 2 + 1", "unit": "in"}}
    p.v["radius"].set(typed)
    assert p._len("radius") == pytest.approx(metres)
    assert p.f["expr"]["radius"] == {"text": typed.strip(), "unit": unit}


@pytest.mark.parametrize("between", ["height / 2 + 10", "25", "height / 2 +"])
def test_an_equation_typed_back_after_a_preview_keeps_its_unit(panel, between):
    """A field's equation typed in inches, changed and previewed (a new equation, a plain
    number, a text that does not work out yet), then put back as the panel showed it: the
    preview's reading had replaced the stored record, so the same text took millimetres
    and 20 mm + 1 in became 21 mm."""
    f = {"name": "F", "kind": "fillet", "op": "add", "params": {"radius": 0.0454, "edges": []},
         "expr": {"radius": {"text": "height / 2 + 1", "unit": "in"}}}
    ws, p = panel(f=f, parameters=HEIGHT)
    assert p.v["radius"].get() == "height / 2 + 1"
    p.v["radius"].set(between)
    p.preview(force=True)
    p.v["radius"].set("height / 2 + 1")
    p.preview(force=True)
    assert p.q["radius"] == pytest.approx(0.0454)
    assert p.f["expr"]["radius"] == {"text": "height / 2 + 1", "unit": "in"}
    p.v["radius"].set("height / 2 + 2")          # typed anew: the display unit
    p.preview(force=True)
    assert p.q["radius"] == pytest.approx(0.022)


@pytest.mark.parametrize("text, metres", [("height / 2", 0.02), ("2 * 5", 0.01),
                                          ("height - 25 mm", 0.015)])
def test_length_equation_is_stored_and_shown_again(panel, text, metres):
    ws, p = panel("fillet", params={"radius": 0.002, "edges": []}, parameters=HEIGHT)
    p.v["radius"].set(text)
    assert p._len("radius") == pytest.approx(metres)
    assert p.f["expr"]["radius"] == {"text": text, "unit": "mm"}
    ws.show_property()
    assert p.v["radius"].get() == text


@pytest.mark.parametrize("kind, key", [("fillet", "radius"), ("draft", "angle")])
def test_leaving_a_field_with_an_equation_says_nothing_against_it(panel, kind, key):
    # the number fields' check called 'height / 2' no number that the project kept out
    ws, p = panel(kind, parameters=HEIGHT)
    entry = next(w for w in p.form.frame.grid_slaves(column=1)
                 if str(w.cget("textvariable")) == str(p.v[key]))
    p.v[key].set("height / 2")
    entry.event_generate("<FocusOut>")
    assert p.form.problem is None or not str(p.form.problem.cget("text"))
    assert str(entry.cget("style")) != "Invalid.TEntry"


@pytest.mark.parametrize("key, text, message", [
    ("angle", "height", "height: the expression gives a length, not a number or an angle"),
    ("angle", "", "Enter a number"),
    ("angle", "inf", "Enter a number"),
    ("angle", "nan", "Enter a number"),
    ("offset", "", "Enter a size greater than zero"),
    ("offset", "inf", "Enter a size greater than zero"),
    ("offset", "-inf", "Enter a size greater than zero"),
    ("offset", "nan", "Enter a size greater than zero"),
    ("offset", "nosuch * 2", "nosuch * 2: "),
])
def test_field_refusals(panel, key, text, message):
    ws, p = panel("draft", parameters=HEIGHT)
    p.v[key].set(text)
    read = p._num if key == "angle" else (lambda k: p._len(k, positive=False))
    with pytest.raises(ValueError) as e:
        read(key)
    assert str(e.value).startswith(message) and (key != "angle" or str(e.value).endswith(
        message.split(": ")[-1]))


@pytest.mark.parametrize("text, kw, ok", [
    ("-5", {"positive": False}, True), ("0", {"zero_ok": True}, True),
    ("-5", {}, False), ("0", {}, False), ("-1", {"zero_ok": True}, False),
])
def test_length_sign_rules(panel, text, kw, ok):
    ws, p = panel("fillet")
    p.v["radius"].set(text)
    if ok:
        assert p._len("radius", **kw) == pytest.approx(float(text) * 0.001)
    else:
        with pytest.raises(ValueError, match="Enter a size greater than zero"):
            p._len("radius", **kw)


def test_expression_records(panel):
    ws, p = panel("fillet")
    p.f["expr"] = {"radius": "h / 2", "other": {"text": ""}}
    assert p._expr_text("radius") == "h / 2" and p._expr_text("other") is None
    p._plain("nothing")
    assert set(p.f["expr"]) == {"radius", "other"}
    p.f["expr"] = {"radius": "h"}
    p._plain("radius")
    assert "expr" not in p.f


def test_choice_falls_back_and_check_runs_command_first(panel):
    ws, p = panel("fillet")
    form = p.form
    p._choice(form, "c", "C", [("a", "Same"), ("b", "Same"), ("c", "Other")], "zz")
    assert p.v["c"].get() == "Same" and p._chosen("c") == "a"
    p._choice(form, "d", "D", [("a", "A"), ("b", "B")], "b")
    assert p.v["d"].get() == "B" and p._chosen("d") == "b"
    order = []
    ws.app.root.timers.clear()
    real = p.preview_later
    p.preview_later = lambda *a: order.append("preview") or real(*a)
    b = p._check(form, "k", "K", None, command=lambda: order.append("command"))
    b.invoke()
    assert order == ["command", "preview"] and p.v["k"].get() is True


# ---- operation, body, planes and sketch rows -----------------------------------------------

def bodies(n):
    return [S.feature(f"E{i}", op="new", body_name=f"B{i}", sketch=sketch.new())
            for i in range(1, n + 1)]


@pytest.mark.parametrize("n, body_row", [(0, False), (1, False), (2, True)])
def test_body_row_needs_two_bodies(panel, n, body_row):
    ws, p = panel("extrude", feats=bodies(n))
    assert ("body" in p.v) == body_row
    if body_row:
        labels = [lab for _, lab in p.widgets["body_choices"]]
        assert labels == ["The last one used", "B1", "B2"]


def test_new_body_name_follows_the_operation(panel):
    f = S.new_feature("extrude", "new", [])
    f["params"]["body_name"] = "Lid"
    f["params"]["body"] = "gone"
    ws, p = panel(f=f, feats=bodies(2))
    assert p.v["body"].get() == "The last one used"
    assert str(p.widgets["body_name"].cget("state")) == "normal"
    pick(p, "op", "add")
    p._body_enable()
    assert str(p.widgets["body_name"].cget("state")) == "disabled"
    assert p.v["body_name"].get() == "Lid"
    p.widgets["body_name"].destroy()
    p._body_enable()   # a destroyed entry is left alone


def test_op_shown_when_absent_and_ops_order(panel):
    f = S.new_feature("extrude", "add", [])
    del f["op"]
    ws, p = panel(f=f)
    assert p.v["op"].get() == "Add material (boss)"
    p._ops(p.form, allowed=("cut", "add"))
    assert [s for s, _ in p.widgets["op_choices"]] == ["add", "cut"]


@pytest.mark.parametrize("stored, last, shown", [("B2", False, "B2"), ("gone", False, "B1"),
                                                  ("gone", True, "B3")])
def test_body_choice(panel, stored, last, shown):
    ws, p = panel("split", feats=bodies(3))
    p._body_choice(p.form, "x", "X", stored, last=last)
    assert p.v["x"].get() == shown


@pytest.mark.parametrize("value, only", [("", "Body 1"), ("Mine", "Mine")])
def test_body_choice_without_bodies(panel, value, only):
    ws, p = panel("split")
    p._body_choice(p.form, "x", "X", value)
    assert p.widgets["x_choices"] == [(only, only)]


def test_plane_rows_offer_the_planes_before_the_feature(panel):
    planes = [S.feature("P1", "plane", "ref", how="offset", base="XY", distance=0.01),
              S.feature("P2", "plane", "ref", how="offset", base="XY", distance=0.02)]
    ws, p = panel("draft", feats=planes, params={"plane": "Later", "angle": 3, "faces": []})
    assert p.widgets["plane_planes"] == ["XY", "YZ", "XZ", "P1", "P2"]
    assert p.v["plane"].get() == "Top plane (XY)" and p._plane_chosen("plane") == "XY"
    p.v["plane"].set("P2")
    assert p._plane_chosen("plane") == "P2"


def test_plane_named_like_a_base_label_reads_as_the_base(panel):
    planes = [S.feature("Top plane (XY)", "plane", "ref", how="offset", base="XY")]
    ws, p = panel("coil", feats=planes)
    p.v["plane"].set("Top plane (XY)")
    assert p._plane_chosen("plane") == "XY"


def square(sk):
    return sketch.rectangle(sk, 0, 0, 0.01, 0.01) or sk


def state_line(p):
    frames = [w for w in p.ws.parent.winfo_children() if w.winfo_class() == "TLabelframe"]
    labels = [c for c in frames[0].winfo_children() if c.winfo_class() == "TLabel"]
    return labels[0].cget("text")


@pytest.mark.parametrize("kind, points, line", [
    ("extrude", [], "Not drawn yet"),
    ("hole", [(0, 0), (0.01, 0), (0, 0.01)], "3 items, "),
    ("extrude", [(0, 0), (0.01, 0), (0, 0.01)], "Not drawn yet"),
])
def test_sketch_row_state_line(panel, kind, points, line):
    f = S.new_feature(kind, "add", [])
    for x, y in points:
        sketch.add_point(f["params"]["sketch"], x, y)
    ws, p = panel(f=f)
    assert state_line(p).startswith(line)


def test_sketch_row_counts_lines_and_reads_plane_and_offset(panel):
    f = S.new_feature("extrude", "add", [])
    sk = f["params"]["sketch"] = {"entities": []}
    a, b = sketch.add_point(sk, 0, 0), sketch.add_point(sk, 0.01, 0)
    sketch.add_line(sk, a, b)
    ws, p = panel(f=f)
    assert state_line(p).startswith("1 items, ")
    assert p.v["sketch.plane"].get() == "Top plane (XY)" and p.v["sketch.offset"].get() == "0"
    ws.app.root.timers.clear()
    p.v["sketch.offset"].set("width / 2")
    assert ws.app.root.pending() == [700]
    p._read_sketch_plane("sketch")
    assert sk["plane"] == "XY" and "offset" not in sk
    p.v["sketch.offset"].set("5")
    p.v["sketch.plane"].set("Right plane (YZ)")
    p._read_sketch_plane("sketch")
    assert sk["plane"] == "YZ" and sk["offset"] == pytest.approx(0.005)


def test_sketch_on_a_later_plane_keeps_its_name(panel):
    f = S.new_feature("extrude", "add", [])
    f["params"]["sketch"]["plane"] = "Later"
    ws, p = panel(f=f)
    assert p.v["sketch.plane"].get() == "Later"
    assert "Later" not in p.widgets["sketch.planes"]
    p._read_sketch_plane("sketch")
    assert p.q["sketch"]["plane"] == "Later"


# ---- sketch features -----------------------------------------------------------------------

def test_extrude_defaults_from_empty_params(panel):
    ws, p = panel("extrude", params={"sketch": sketch.new()})
    assert (p.v["mode"].get(), p.v["depth"].get(), p.v["reverse"].get(), p.v["draft"].get(),
            p.v["draft_out"].get()) == ("Blind (given depth)", "10", False, "0", False)


@pytest.mark.parametrize("mode, depth, reverse", [
    ("mid", "normal", "disabled"), ("through", "disabled", "disabled"),
    ("blind", "normal", "normal")])
def test_extrude_enabling(panel, mode, depth, reverse):
    ws, p = panel("extrude")
    p.v["depth"].set("12")
    pick(p, "mode", mode)
    p._enable()
    assert states(p, "depth", "reverse") == (depth, reverse)
    assert p.v["depth"].get() == "12"


@pytest.mark.parametrize("axis, state", [("u", "disabled"), ("v", "disabled"),
                                          ("custom", "normal")])
def test_revolve_axis_points(panel, axis, state):
    ws, p = panel("revolve", params={"sketch": sketch.new(), "axis": axis})
    assert [v.get() for v in p.pts] == ["0", "0", "0", "1000"]
    assert {str(e.cget("state")) for e in p.widgets["pts"]} == {state}
    ws.app.root.timers.clear()
    p.pts[3].set("20")
    assert ws.app.root.pending() == [700]


def test_loft_sections(panel):
    secs = [sketch.new("XZ", 0.0), sketch.new("XZ", 0.02), sketch.new("XZ", 0.04)]
    ws, p = panel("loft", params={"sections": secs})
    assert [k for k in p.v if k.endswith(".plane")] == ["sections.0.plane", "sections.1.plane",
                                                        "sections.2.plane"]
    p.add_section()
    assert len(secs) == 4 and secs[3]["plane"] == "XZ"
    assert secs[3]["offset"] == pytest.approx(0.06)
    assert "sections.3.plane" in p.v
    p.q["sections"] = secs[:2]
    n = len(ws.calls)
    p.remove_section()
    assert len(p.q["sections"]) == 2 and len(ws.calls) == n
    p.q["sections"] = []
    p.add_section()
    assert p.q["sections"][0]["plane"] == "XY"
    assert p.q["sections"][0]["offset"] == pytest.approx(0.02)


# ---- holes ---------------------------------------------------------------------------------

@pytest.mark.parametrize("hole_type, size, fit, diameter, note", [
    ("simple", "M6", "normal", "6.6", "Hole 6.6 mm"),
    ("cbore", "M6", "normal", "6.6", "Hole 6.6 mm, counterbore 11 mm x 6 mm"),
    ("csk", "M6", "normal", "6.6", "Hole 6.6 mm, countersink 13.44 mm"),
    ("tapped", "M6", "normal", "5",
     "Hole 5 mm, thread M6 x 1 (the thread itself is not modelled)"),
    ("tapped", "M8", "close", "6.75",
     "Hole 6.75 mm, thread M8 x 1.25 (the thread itself is not modelled)"),
    ("simple", "M8", "close", "8.4", "Hole 8.4 mm"),
    ("simple", "custom", "normal", "6.6", ""),
])
def test_hole_diameter_and_note(panel, hole_type, size, fit, diameter, note):
    ws, p = panel("hole")
    for key, value in (("type", hole_type), ("size", size), ("fit", fit)):
        pick(p, key, value)
    p._hole_enable()
    assert p.v["diameter"].get() == diameter
    assert p.hole_note.cget("text") == widgets.keep_units(note)


@pytest.mark.parametrize("hole_type, size, end, on", [
    ("simple", "M6", "through", set()),
    ("cbore", "M6", "through", {"cbore_d", "cbore_depth"}),
    ("csk", "M6", "blind", {"csk_d", "csk_angle", "depth"}),
    ("simple", "custom", "through", {"diameter"}),
])
def test_hole_enabling(panel, hole_type, size, end, on):
    ws, p = panel("hole")
    for key, value in (("type", hole_type), ("size", size), ("end", end)):
        pick(p, key, value)
    p._hole_enable()
    keys = ("depth", "diameter", "cbore_d", "cbore_depth", "csk_d", "csk_angle")
    assert {k for k in keys if str(p.widgets[k].cget("state")) == "normal"} == on


def test_standard_size_overwrites_a_typed_equation(panel):
    ws, p = panel("hole", params={"size": "custom", "diameter": 0.004, "sketch": sketch.new()})
    assert p.v["diameter"].get() == "4"
    p.v["diameter"].set("width / 3")
    p.v["cbore_d"].set("20")
    pick(p, "size", "M6")
    pick(p, "type", "cbore")
    p._hole_enable()
    assert p.v["diameter"].get() == "6.6"
    assert p.hole_note.cget("text") == widgets.keep_units("Hole 6.6 mm, counterbore 11 mm x 6 mm")


# ---- edge, face, reference, body and copy kinds ---------------------------------------------

def test_thread_sizes_and_enabling(panel):
    ws, p = panel("thread", params={"faces": []})
    labels = [lab for _, lab in p.widgets["size_choices"]]
    assert labels[0] == "Automatic (from the face)" and labels[-1] == "Custom"
    assert labels[1:-1] == ["M3", "M4", "M5", "M6", "M8", "M10", "M12", "M16", "M20"]
    assert states(p, "diameter", "pitch") == ("disabled", "disabled")
    assert (p.v["diameter"].get(), p.v["pitch"].get()) == ("6", "1")
    for size, state in (("custom", "normal"), ("M8", "disabled")):
        pick(p, "size", size)
        p._thread_enable()
        assert states(p, "diameter", "pitch") == (state, state)


@pytest.mark.parametrize("how, points, base, distance, angle", [
    ("offset", "disabled", "readonly", "normal", "disabled"),
    ("angle", "disabled", "readonly", "normal", "normal"),
    ("points", "normal", "disabled", "disabled", "disabled"),
])
def test_plane_enabling(panel, how, points, base, distance, angle):
    ws, p = panel("plane", params={"how": how})
    pts = {str(e.cget("state")) for k in ("p1", "p2", "p3") for e in p.widgets[k]}
    assert pts == {points}
    assert states(p, "base", "distance", "angle") == (base, distance, angle)


@pytest.mark.parametrize("kind, params, key, shown", [
    # a hand-edited value of another kind: opening the feature's properties crashed
    ("axis", {"p1": -5, "p2": [0, 0, 0.01]}, "p1", ["0", "0", "0"]),
    ("plane", {"how": "points", "p1": True}, "p1", ["0", "0", "0"]),
    ("plane", {"how": "offset", "base": ["XY"]}, "base", "['XY']"),
    ("hole", {"size": "M6", "fit": [1, 2]}, "fit", "Close (ISO 273)"),
    ("hole", {"size": {"a": 1}}, "size", None),
])
def test_a_value_of_another_kind_opens_the_properties(panel, kind, params, key, shown):
    f = S.new_feature(kind, "add", [], "XY")
    f["params"].update(params)
    ws, p = panel(f=f, index=0, new=False)
    if key in ("p1", "p2", "p3"):
        assert [v.get() for v in p.p3[int(key[1]) - 1]] == shown
    elif shown is not None:
        assert p.v[key].get() == shown
    else:
        assert key in p.v


def test_plane_bases_exclude_itself_and_later_planes(panel):
    first = S.feature("P1", "plane", "ref", how="offset", base="XY", distance=0.01)
    ws, p = panel("plane", feats=[first, S.feature("E"), S.feature("P3", "plane", "ref")],
                  index=2, params={"base": "P3"})
    assert [n for n, _ in p.widgets["base_choices"]] == ["XY", "YZ", "XZ", "P1"]
    p.read(check=False)
    assert p.q["base"] == "XY"


def test_circular_axis_ref_switches_point_and_direction(panel):
    axis = S.feature("A1", "axis", "ref", p1=[0, 0, 0], p2=[0, 0, 1])
    ws, p = panel("pattern_circular", feats=[S.feature("E"), axis],
                  params={"source": "E", "axis_ref": "gone", "x": 0.01, "ax": 1, "az": 0})
    assert p.v["axis_ref"].get() == "Point and direction below"
    assert [v.get() for v in p.centre] == ["10", "0", "0"]
    assert [v.get() for v in p.axis] == ["1", "0", "0"]
    pick(p, "axis_ref", "A1")
    p._enable_axis()
    entries = p.widgets["centre"] + p.widgets["axisdir"]
    assert {str(e.cget("state")) for e in entries} == {"disabled"}


@pytest.mark.parametrize("kind, feats, offered, shown", [
    ("mirror", [], ["(whole body)"], "(whole body)"),
    ("pattern_linear", [], [""], ""),
    ("mirror", ["E1"], ["(whole body)", "E1"], "E1"),
    ("pattern_linear", ["E1", ("P", "plane"), ("F", "fillet"), ("M", "mirror"),
                        ("H", "hole"), ("C", "cad"), ("D", "draft")], ["E1", "H", "D"], "D"),
])
def test_sources_offered(panel, kind, feats, offered, shown):
    feats = [S.feature(x) if isinstance(x, str) else S.feature(x[0], x[1]) for x in feats]
    f = S.new_feature(kind, "pattern", feats)
    f["params"]["source"] = "deleted"
    ws, p = panel(f=f, feats=feats)
    assert [s for s, _ in p.widgets["source_choices"]] == offered
    assert p.v["source"].get() == shown
    p.read(check=False)
    assert p.q["source"] == (shown if shown else "")


def test_combine_tool_bodies(panel):
    f = S.new_feature("combine", "body", bodies(2))
    ws, p = panel(f=f, feats=bodies(2))
    assert list(p.tool_vars) == ["B1", "B2"]
    assert [v.get() for v in p.tool_vars.values()] == [False, True]
    ws.app.root.timers.clear()
    box = [w for w in ws.parent.winfo_children() if w.winfo_class() == "TLabelframe"][0]
    box.winfo_children()[0].invoke()
    assert ws.app.root.pending() == [700]
    ws2, p2 = panel("combine")
    assert p2.tool_vars == {} and p2.v["target"].get() == "Body 1"


def test_move_fields(panel):
    ws, p = panel("move", feats=bodies(2), params={"body": "gone", "dx": 0.01})
    assert p.v["body"].get() == "B2"
    assert [v.get() for v in p.shift] == ["10", "0", "0"]
    assert [v.get() for v in p.axis] == ["0", "0", "1"]
    ws.app.root.timers.clear()
    p.shift[1].set("5")
    assert ws.app.root.pending() == []


@pytest.mark.parametrize("kind, checks", [
    ("shell", {"outward": False}),
    ("coil", {"shape": "Round wire", "turns": "5", "radius": "10"}),
    ("mirror", {"plane": "Plane x = offset (YZ)"}),
    ("split", {"plane": "Top plane (XY)"}),
])
def test_fallbacks(panel, kind, checks):
    ws, p = panel(kind, params={"plane": "nowhere"} if kind in ("mirror", "split") else {})
    assert {k: p.v[k].get() for k in checks} == checks


def descendants(w):
    for c in w.winfo_children():
        yield c
        yield from descendants(c)


@pytest.mark.parametrize("kind", sorted(S.KIND_LABEL))
def test_nothing_clipped_in_a_narrow_inspector(panel, root, kind):
    root.geometry("360x1000+0+0")
    ws, p = panel(kind, feats=bodies(2))
    root.update()
    holder = ws.parent
    right = holder.winfo_rootx() + holder.winfo_width()
    for w in descendants(holder):
        if w.winfo_class() in ("TEntry", "TCombobox", "TButton", "TCheckbutton"):
            assert w.winfo_ismapped() and w.winfo_width() > 20, (kind, w)
            assert w.winfo_rootx() + w.winfo_width() <= right + 1, (kind, w)


@pytest.mark.parametrize("language, kind, key, typed, value", [
    # read as the equation 2.5 (mm) and as 1 instance, where the number fields refuse it
    ("de", "fillet", "radius", "2.500", "2.500: in '2.500' the point may be the decimal "
                                        "mark or separate the thousands: type 2,5 or 2500"),
    ("de", "fillet", "radius", "2.500 mm", "2.500 mm: in '2.500' the point may be the "
                                           "decimal mark or separate the thousands"),
    ("de", "pattern_linear", "count", "1.000", "1.000: in '1.000' the point may be the "
                                               "decimal mark or separate the thousands"),
    ("de", "fillet", "radius", "2 * 2.500", "Equation: in '2.500' the point may be the "
                                            "decimal mark or separate the thousands"),
    ("de", "fillet", "radius", "2,5", 0.0025),
    ("en", "fillet", "radius", "2 * 2.500", 0.005),
    ("fr", "fillet", "radius", "2.500", 0.0025),      # French writes a space between them
    ("en", "fillet", "radius", "2.500", 0.0025),
])
def test_a_number_whose_point_may_separate_thousands_is_refused(panel, monkeypatch, language,
                                                                 kind, key, typed, value):
    from qorvane.gui import i18n
    ws, p = panel(kind)
    monkeypatch.setattr(i18n, "_language", language)
    monkeypatch.setattr(i18n, "_catalogue", {})    # the sentences as written
    p.v[key].set(typed)
    read = p._len if key == "radius" else p._num
    if isinstance(value, str):
        with pytest.raises(ValueError) as info:
            read(key)
        assert str(info.value).startswith(value), str(info.value)
        assert key not in (p.f.get("expr") or {})
    else:
        assert read(key) == pytest.approx(value)


@pytest.mark.parametrize("kind, key, stored, typed, value", [
    ("fillet", "radius", "2 * 2.500", None, 0.005),         # the form opened and read
    ("fillet", "radius", "2 * 2.500", "2 * 2.500 ", 0.005),  # typed back as it was
    ("fillet", "radius", "2 * 2.500", "2 * 2.500 + 1",
     "Equation: in '2.500' the point may be the decimal mark"),
    ("fillet", "radius", "2.500", None, 0.0025),             # one number, from a script
    ("fillet", "radius", "2.500", "3.500", "3.500: in '3.500' the point may be"),
    ("pattern_linear", "count", "1.000 + 1", None, 2),
    ("pattern_linear", "count", "3.000", None, 3),
])
def test_an_equation_stored_in_english_is_read_as_it_is_in_german(panel, monkeypatch, kind,
                                                                  key, stored, typed, value):
    from qorvane.gui import i18n
    monkeypatch.setattr(i18n, "_language", "de")
    monkeypatch.setattr(i18n, "_catalogue", {})    # the sentences as written
    f = S.new_feature(kind, "add", [])
    f["expr"] = {key: {"text": stored, "unit": "mm"}}
    ws, p = panel(f=f, new=False)
    assert p.v[key].get() == stored
    if typed is not None:
        p.v[key].set(typed)
    read = p._len if key == "radius" else p._num
    if isinstance(value, str):
        with pytest.raises(ValueError) as info:
            read(key)
        assert str(info.value).startswith(value), str(info.value)
    else:
        assert read(key) == pytest.approx(value)
    assert p.f["expr"][key] == {"text": stored, "unit": "mm"}


def test_an_equation_refused_says_why_in_the_window_language(panel):
    from qorvane.gui import i18n
    ws, p = panel("fillet")
    i18n.set_language("de")
    try:
        p.v["radius"].set("zwei")
        with pytest.raises(ValueError) as info:
            p._len("radius")
        assert str(info.value) == "zwei: unbekannter Name „zwei“"
    finally:
        i18n.set_language("en")
