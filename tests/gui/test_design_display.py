"""The part in the view: the empty view, requests that need no build, build
errors and the failing feature's mark, redraws, late answers, hidden bodies."""

import numpy as np
import pytest

from qorvane.drawing import ModelMesh
from qorvane.geostore import FeatureError
from qorvane.gui import design as D
from tests.gui import _design_app as A


@pytest.fixture
def kernel(monkeypatch):
    return A.use_kernel(monkeypatch)


@pytest.fixture
def app(root, monkeypatch, kernel):
    A.install(monkeypatch)
    a = A.App(root)
    yield a
    a.destroy()
    root.unbind("<Control-b>")


@pytest.fixture
def ws(app):
    panel = A.Panel(app)
    panel.ws = w = D.Workspace(panel)
    w.open(None)
    return w


def test_the_empty_view(ws, app):
    ws.view()
    v = app.viewer
    (_, (lo, hi, title), _), = v.named("scene3d")
    assert np.allclose(lo, -0.05) and np.allclose(hi, 0.05)
    assert title == "No part yet: press Sketch and pick a plane"
    assert v.named("view_preset") == [("view_preset", ("iso",), {})]
    (_, (planes, lines), _), = v.named("overlay")
    assert [p[0] for p in planes] == ["plane:XY", "plane:YZ", "plane:XZ"]
    assert [p[1] for p in planes] == ["Top plane (XY)", "Right plane (YZ)", "Front plane (XZ)"]
    for (_, _, corners, colour), axis in zip(planes, (2, 0, 1)):
        c = np.asarray(corners)
        side = np.ptp(c, axis=0)
        assert colour == D.PLANE_COLOUR and np.allclose(c[:, axis], 0)
        assert np.allclose(np.delete(side, axis), 0.08)
    assert lines == [] and ws._shown_key is None


@pytest.mark.parametrize("feats", [
    [A.feature("h", "hole", "cut")],
    [{"name": "r", "kind": "fillet", "op": "modify"}, {"name": "p", "kind": "plane", "op": "ref"},
     {"name": "m", "kind": "pattern_linear", "op": "pattern"}],
    [A.feature("c", op="cut")],
    [dict(A.feature("s"), suppressed=True)],
], ids=["hole", "modifiers", "cut", "suppressed"])
def test_features_that_make_no_body_ask_no_build(ws, app, kernel, feats):
    ws.feats.extend(feats)
    ws._shown_key = "old"
    got = []
    ws.show_model(then=got.append)
    assert kernel.builds == [] and got == [None] and ws._shown_key is None
    assert len(app.viewer.named("scene3d")) == 1


def test_a_cut_being_set_up_shows_its_sketch_in_the_empty_view(ws, app):
    cut = A.feature("c", op="cut", sketch=A.box_sketch(plane="XZ"))
    ws.show_model(extra=cut)
    (_, (planes, lines), _), = app.viewer.named("overlay")
    assert len(planes) == 3 and lines == [("current", [cut["params"]["sketch"]])]


def test_a_failing_third_feature_is_marked(ws, app, kernel):
    ws.feats.extend([A.feature("a"), A.feature("b"), A.feature("c")])
    err = FeatureError(2, "the sketch of 'c' is empty")
    kernel.answer = lambda g: A.Part(A.mesh(), err, 2)
    ws.view()
    assert app.hints[-1] == "Building the part ..."
    ws.builder.wait(10)
    assert ws.error_index == 2 and ws.error == str(err)
    assert ("fill_tree", "", 2) in ws.calls and ws.history.refreshed == 1
    assert app.hints[-1] == "Rebuild error: " + str(err)
    assert ws.status.cget("text") == "Rebuild error: " + str(err)
    assert len(app.viewer.named("solid")) == 1 and ws._shown_key == D.Builder.key(ws.geometry())
    assert ws.calls[-1] == ("show_sketches", None, None)
    # the same part again: no redraw, no hint, then still called
    hints, got = len(app.hints), []
    ws.show_model(then=got.append)
    assert len(app.viewer.named("solid")) == 1 and got and got[0].error is err
    assert app.hints[hints:] == [""]


def test_a_cut_that_cuts_nothing_is_written_under_the_tree(ws, app, kernel):
    # the build stopped at the cut; built without it, the part says why it looks unchanged
    ws.feats.extend([A.feature("a"), A.feature("Drill", op="cut")])
    said = "'Drill' cuts nothing from 'Body 1': the cut does not reach the body"

    def answer(g):
        part = A.Part(A.mesh())
        part.warnings = [said]
        return part
    kernel.answer = answer
    ws.view()
    ws.builder.wait(10)
    assert ws.error is None and ws.warnings == [said]
    assert app.hints[-1] == "Warning: " + said
    assert ws.status.cget("text") == "Warning: " + said


def test_a_preview_that_fails_keeps_the_mark(ws, app, kernel):
    ws.feats.append(A.feature("a"))
    ws.error_index = 0
    kernel.answer = lambda g: A.Part(A.mesh(), FeatureError(1, "bad"), 1)
    ws.show_model(extra=A.feature("new"))
    ws.builder.wait(10)
    assert ws.error == "bad" and ws.error_index == 0 and ws.history.refreshed == 0


def test_a_build_that_raises_shows_the_message_and_then_the_part_again(ws, app, kernel):
    ws.feats.append(A.feature("a"))
    ws.view()
    ws.builder.wait(10)
    good = D.Builder.key(ws.geometry())
    ws.feats.append(A.feature("b"))
    kernel.answer = lambda g: A.Part(None, None, 0)
    got = []
    ws.show_model(then=got.append)
    ws.builder.wait(10)
    (_, (title, text), _), = app.viewer.named("message")
    assert title == "The part could not be built" and text == "There is nothing to show"
    assert isinstance(got[0], RuntimeError) and ws._shown_key is None
    ws.feats.pop()
    ws.show_model()
    assert len(app.viewer.named("solid")) == 2 and ws._shown_key == good


def test_highlights_always_draw_and_the_next_plain_request_draws_again(ws, app):
    ws.feats.append(A.feature("a"))
    ws.show_model()
    ws.builder.wait(10)
    ws.show_model(faces={1: "#f00"}, title="Pick a face")
    assert ws._shown_key is None and app.hints[-1] == ""
    ws.show_model()
    solids = app.viewer.named("solid")
    assert len(solids) == 3 and solids[1][2]["title"] == "Pick a face"


def test_an_older_answer_ending_last_does_not_replace_the_newer_picture(ws, app):
    ws.feats.append(A.feature("a"))
    pending = []
    ws.builder.get = lambda g, cb, fine=False: pending.append((g, cb))
    ws.show_model()
    ws.feats.append(A.feature("b"))
    ws.show_model()
    older, newer = pending
    newer_mesh = A.mesh(2)
    newer[1](newer_mesh)
    older_mesh = A.mesh(1)
    older_mesh.error = FeatureError(0, "old failure")
    older[1](older_mesh)
    solids = app.viewer.named("solid")
    assert len(solids) == 1 and solids[0][1][0] is newer_mesh
    assert ws.error is None and ws.error_index is None


def test_a_stale_answer_before_the_newer_one_updates_only_the_error(ws, app):
    ws.feats.append(A.feature("a"))
    pending = []
    ws.builder.get = lambda g, cb, fine=False: pending.append(cb)
    got = []
    ws.show_model(then=got.append)
    ws.show_model()
    m = A.mesh()
    m.error = FeatureError(0, "first failed")
    pending[0](m)
    assert ws.error == "first failed" and ws.error_index == 0 and got == [m]
    assert app.viewer.named("solid") == []


def test_closing_mid_build_completes_nothing(ws, app, kernel):
    ws.feats.append(A.feature("a"))
    kernel.gate.clear()
    got = []
    ws.show_model(then=got.append)
    ws.close()
    kernel.gate.set()
    ws.builder.wait(10)
    assert got == [] and app.viewer.named("solid") == []


def test_rebuild_forgets_the_cache_and_draws_again(ws, app, kernel):
    ws.feats.append(A.feature("a"))
    ws.show_model()
    ws.builder.wait(10)
    ws.rebuild()
    ws.builder.wait(10)
    assert len(kernel.builds) == 2 and len(app.viewer.named("solid")) == 2


def test_upto_beyond_the_list_shows_sketches_up_to_its_length(ws, app):
    ws.feats.append(A.feature("a"))
    ws.show_model(upto=5)
    ws.builder.wait(10)
    assert ws.calls[-1] == ("show_sketches", 1, None)


def bodies_mesh():
    nodes = np.arange(18, dtype=float).reshape(6, 3)
    m = ModelMesh(nodes, {1: [np.array([0, 1])], 2: [np.array([3, 4])], 3: []},
                  {10: np.array([[0, 1, 2]]), 20: np.array([[3, 4, 5]]), 30: np.array([[0, 2, 1]])})
    m.part = A.Part(m)
    m.part.face_body = {10: "Body 1", 20: "Body 2"}
    m.face_names, m.error = {10: "top"}, None
    return m


@pytest.mark.parametrize("hidden, faces, curves", [
    (set(), None, None),
    ({"Body 2"}, [10, 30], [1]),
    ({"Body 1", "Body 2"}, [30], [1]),
])
def test_hidden_bodies_leave_the_view(ws, hidden, faces, curves):
    m = bodies_mesh()
    ws.hidden_bodies = hidden
    out = ws._visible(m)
    if faces is None:
        assert out is m
        return
    assert list(out.faces) == faces and list(out.curves) == curves
    assert out.nodes is m.nodes and out.part is m.part and out.face_names == {10: "top"}


def test_every_body_hidden_leaves_the_nodes_only(ws):
    m = bodies_mesh()
    m.part.face_body[30] = "Body 1"
    ws.hidden_bodies = {"Body 1", "Body 2"}
    out = ws._visible(m)
    assert out.faces == {} and out.curves == {} and len(out.nodes) == 6


def test_a_part_asked_for_before_a_pick_panel_opened_is_not_drawn_over_its_picks(ws, app):
    # The whole part of an edit just made was still building when a fillet was opened
    # for editing: its answer came after the part before the fillet with the picked
    # edges lit, and took their place in the view while clicks still picked on it.
    ws.feats.extend([A.feature("a"), {"name": "r", "kind": "fillet", "op": "modify",
                                      "params": {"radius": 0.001, "edges": []}}])
    pending = []
    ws.builder.get = lambda g, cb, fine=False: pending.append(cb)
    ws.panel.save = lambda: None
    ws.show_model()
    ws.edit_feature(1)
    whole, before = pending
    part_before = A.mesh(2)
    before(part_before)
    whole(A.mesh(1))
    solids = app.viewer.named("solid")
    assert [s[1][0] for s in solids] == [part_before]
    assert ws.mode == "property" and ws.prop.mesh_before is part_before
