"""Live preview, OK and Cancel, and the hand-over of sketches to the sketch editor."""

import pytest

from qorvane import sketch
from qorvane.gui import widgets
from qorvane.units import UnitSystem
from tests.gui import _designprops_stand_in as S
from tests.gui.test_designprops_read import closed

pytestmark = pytest.mark.usefixtures("_restore_widget_state")



@pytest.fixture(autouse=True)
def design(monkeypatch):
    """The Design module's names the panel uses (stood in where the tree lacks them)."""
    return S.install(monkeypatch)

MESH = object()


@pytest.fixture
def panel(root):
    widgets.setup_style(root)
    widgets.set_units(UnitSystem.preset("mm"))
    made = []

    def make(*a, **kw):
        kw.setdefault("builder", S.ScriptedBuilder(lambda g: MESH))
        ws, p = S.open_panel(root, *a, **kw)
        made.append(ws.parent)
        return ws, p

    yield make
    for w in made:
        w.destroy()


def extrusion(name="E1"):
    return S.feature(name, sketch=closed(), mode="blind", depth=0.01)


def models(ws):
    return [c for c in ws.calls if c[0] == "show_model"]


def test_changes_within_700_ms_give_one_preview(panel):
    ws, p = panel("extrude", params={"sketch": closed()})
    timers = ws.app.root
    timers.fire()                      # the first preview, 10 ms after the build
    assert len(models(ws)) == 1
    for text in ("1", "12", "15"):
        p.v["depth"].set(text)
    assert timers.pending() == [700] and len(timers.cancelled) == 2
    timers.fire()
    assert len(models(ws)) == 2
    assert models(ws)[-1][2]["params"]["depth"] == pytest.approx(0.015)


def test_timer_after_cancel_or_ok_does_nothing(panel):
    ws, p = panel("extrude", params={"sketch": closed()})
    p.v["depth"].set("nonsense")
    p.cancel()
    assert ws.finished == [None]
    ws.app.root.fire_last()
    assert models(ws) == [] and p.msg.cget("text") == ""


def test_no_preview_while_the_sketch_editor_is_open(panel):
    ws, p = panel("extrude", params={"sketch": closed()})
    p.edit_sketch("sketch")
    assert ws.mode == "sketch"
    for tid in list(ws.app.root.timers):
        ws.app.root.fire(tid)
    assert models(ws) == []


def test_bad_value_is_shown_and_ok_stays_open(panel):
    ws, p = panel("extrude", params={"sketch": closed()})
    p.v["depth"].set("")
    ws.app.root.timers.clear()
    p.preview()
    assert p.msg.cget("text") == "Enter a size greater than zero" and models(ws) == []
    p.ok()
    assert ws.finished == [] and ws.prop is p
    p.v["depth"].set("5")
    p.preview()
    assert p.msg.cget("text") == ""


def test_failed_build_is_reported_and_ok_still_passes(panel):
    b = S.ScriptedBuilder(lambda g: RuntimeError("the depth is too large"))
    ws, p = panel("extrude", params={"sketch": closed()}, builder=b)
    ws.app.root.fire()
    assert p.msg.cget("text") == "The feature cannot be built: the depth is too large"
    p.ok()
    assert ws.finished == [p.f] and ws.finished[0]["params"]["depth"] == pytest.approx(0.01)


def test_an_older_failure_after_a_newer_success_is_ignored(panel):
    b = S.ScriptedBuilder(lambda g: MESH)
    ws, p = panel("extrude", params={"sketch": closed()}, builder=b)
    b.hold = True
    ws.app.root.fire()
    p.v["depth"].set("20")
    ws.app.root.fire()
    b.answer(1)                             # the newer build: fine
    b.answer(0, RuntimeError("old"))        # the older one fails afterwards
    assert p.msg.cget("text") == ""


def test_new_feature_previews_the_features_before_it(panel):
    feats = [extrusion("E1"), extrusion("E2")]
    ws, p = panel("extrude", feats=feats, index=1, params={"sketch": closed()})
    ws.app.root.fire()
    (_, upto, extra), = models(ws)
    assert upto == 1 and extra["name"] == p.f["name"]
    assert ws.calls[-1][0] != "show_sketches"


def test_editing_the_last_feature_uses_show_model(panel):
    feats = [extrusion("E1"), extrusion("E2")]
    ws, p = panel(f=extrusion("E2"), feats=feats, index=1, new=False)
    ws.app.root.fire()
    assert models(ws)[-1][1] == 1


def test_editing_a_feature_with_later_ones_builds_the_whole_list(panel):
    feats = [extrusion("E1"), extrusion("E2"), extrusion("E3")]
    b = S.ScriptedBuilder(lambda g: MESH)
    ws, p = panel(f=extrusion("E2"), feats=feats, index=1, new=False, builder=b)
    ws.p["geometry"]["rollback"] = 3
    p.v["depth"].set("30")
    ws.app.root.fire_last()
    g = b.requests[-1]
    assert [f["name"] for f in g["features"]] == ["E1", "E2", "E3"]
    assert g["features"][1]["params"]["depth"] == pytest.approx(0.03)
    assert g["rollback"] == 3 and models(ws) == []
    assert ws.app.viewer.solids[-1]["mm"] is MESH and ws._shown_key is None
    assert ws.calls[-1][0] == "show_sketches" and ws.calls[-1][1] == 1


@pytest.mark.parametrize("rollback, built", [(1, 2), (0, 2), (2, 2), (3, 3)])
def test_editing_a_rolled_back_feature_builds_it(panel, rollback, built):
    feats = [extrusion("E1"), extrusion("E2"), extrusion("E3")]
    b = S.ScriptedBuilder(lambda g: MESH)
    ws, p = panel(f=extrusion("E2"), feats=feats, index=1, new=False, builder=b)
    ws.p["geometry"]["rollback"] = rollback
    ws.app.root.fire()
    assert b.requests[-1]["rollback"] == built


def test_pick_kinds_hold_the_timer_preview_while_picking(panel):
    b = S.ScriptedBuilder(lambda g: MESH if len(g["features"]) > 1 else
                          __import__("tests.gui.test_designprops_picks",
                                     fromlist=["x"]).square_mesh())
    ws, p = panel("fillet", feats=[S.feature("Block", "box")], builder=b)
    assert p.mesh_before is not None
    p.picked_in_view("curve:11")
    p.v["radius"].set("3")
    ws.app.root.fire_last()
    assert models(ws) == [] and p.q["radius"] == pytest.approx(0.003)
    assert len(p.q["edges"]) == 1
    p.preview(force=True)
    assert len(models(ws)) == 1 and ws.app.viewer.solids[-1]["mm"] is MESH


def test_pick_kind_with_a_busy_builder_only_reads(panel):
    b = S.ScriptedBuilder()
    b.hold = True
    ws, p = panel("fillet", feats=[S.feature("Block", "box")], builder=b)
    p.v["radius"].set("4")
    ws.app.root.fire_last()
    assert models(ws) == [] and p.q["radius"] == pytest.approx(0.004)


def test_edit_sketch_round_trip(panel):
    ws, p = panel("extrude", params={"sketch": closed()})
    p.v["depth"].set("25")
    p.edit_sketch("sketch")
    _, sk, title, upto, done = ws.calls[-1]
    assert title == "Sketch of 'Extrusion 1'" and upto == 0
    assert sk is not p.q["sketch"] and p.q["depth"] == pytest.approx(0.025)
    kept = p.q["sketch"]
    ws.mode = "property"
    done(None)
    assert p.q["sketch"] is kept and ws.calls[-1] == ("show_property",)
    out = sketch.new("YZ")
    done(out)
    assert p.q["sketch"] is out
    assert ws.app.root.pending()[-1] == 10


def test_sketch_on_a_face(panel):
    feats = [extrusion("E1")]
    ws, p = panel("extrude", feats=feats, params={"sketch": sketch.new("XY", 0.004)})
    p.v["depth"].set("7")
    p.sketch_on_face("sketch")
    _, upto, then = ws.calls[-1]
    assert upto == 1 and p.q["depth"] == pytest.approx(0.007)
    ws.feats.insert(1, S.feature("Face plane 1", "plane", "ref", how="points"))
    then("Face plane 1")
    assert p.index == 2
    assert p.q["sketch"]["plane"] == "Face plane 1" and p.q["sketch"]["offset"] == 0.0
    assert p.v["sketch.plane"].get() == "Face plane 1"
    assert ws.calls[-1][0] == "edit_sketch" and ws.calls[-1][3] == 2


def test_face_plane_after_the_panel_closed_changes_nothing(panel):
    ws, p = panel("extrude", params={"sketch": closed()})
    p.sketch_on_face("sketch")
    then = ws.calls[-1][2]
    p.cancel()
    then("Face plane 1")
    assert p.index == 0 and p.q["sketch"]["plane"] == "XY"


def test_ok_hands_the_feature_over(panel):
    ws, p = panel("pattern_linear", feats=[extrusion("E1")], op="pattern")
    p.v["count"].set("5")
    p.ok()
    assert ws.finished == [p.f] and p.f["params"]["count"] == 5 and ws.prop is None


def test_an_older_preview_of_a_middle_feature_does_not_replace_the_newer(panel):
    feats = [extrusion("E1"), extrusion("E2"), extrusion("E3")]
    old, new = object(), object()
    b = S.ScriptedBuilder(lambda g: new if g["features"][1]["params"]["depth"] > 0.02 else old)
    ws, p = panel(f=extrusion("E2"), feats=feats, index=1, new=False, builder=b)
    b.hold = True
    ws.app.root.fire()
    p.v["depth"].set("30")
    ws.app.root.fire_last()
    b.answer(1)                              # the newer preview first
    b.answer(0)                              # then the older one
    assert [s["mm"] for s in ws.app.viewer.solids] == [new]


@pytest.mark.parametrize("act", ["none", "field", "preview", "ok", "sketch"])
def test_a_new_hole_shows_its_refusal_only_after_the_user_acts(panel, act):
    ws, p = panel("hole", params={"sketch": sketch.new(), "type": "simple", "size": "M6",
                                  "fit": "normal", "end": "through", "depth": 0.01})
    timers = ws.app.root
    for tid in list(timers.timers):
        timers.fire(tid)                   # the first preview, 10 ms after the build
    assert p.msg.cget("text") == "" and models(ws) == []
    if act == "field":
        p.v["depth"].set("12")             # a field the through hole does not use
        timers.fire()
    elif act == "preview":
        p.preview(force=True)
    elif act == "ok":
        p.ok()
    elif act == "sketch":
        p.edit_sketch("sketch")
        done = ws.calls[-1][4]
        ws.mode = "property"
        done(sketch.new())                   # the editor left without a point
        for tid in list(timers.timers):
            timers.fire(tid)
    shown = "" if act == "none" else "Place at least one hole: add points to the sketch"
    assert p.msg.cget("text") == shown and models(ws) == [] and ws.finished == []
