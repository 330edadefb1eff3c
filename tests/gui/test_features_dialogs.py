"""The feature dialogs: name and operation, sketch features, patterns and
mirrors, the reference outlines and the dispatch, with a stand-in sketcher."""

import copy
import time

import numpy as np
import pytest

from qorvane import sketch
from qorvane.geostore import WHOLE_BODY
from qorvane.gui import features, i18n, panels, sketcher, widgets
from qorvane.gui.features import CopyDialog, SketchFeatureDialog, _references, default_feature
from qorvane.gui.project import new_project
from qorvane.units import UnitSystem
from tests.gui._panel_app import StandInApp

pytestmark = pytest.mark.usefixtures("_restore_widget_state")

RECT = {"type": "rectangle", "x": 0.0, "y": 0.0, "w": 0.1, "h": 0.05, "radius": 0.0}
EMPTY = "the sketch is empty: draw at least one closed shape"


class _Editor:
    """The sketcher as the dialog sees it: records how it was opened and
    gives back ``answer`` (None: cancelled)."""
    opened = []
    answer = None

    def __init__(self, parent, sk, dim=3, title="", references=(), allow_plane=True):
        _Editor.opened.append({"sk": copy.deepcopy(sk), "dim": dim, "title": title,
                               "refs": list(references), "allow_plane": allow_plane})

    def run(self):
        return copy.deepcopy(_Editor.answer)


@pytest.fixture
def app(root, monkeypatch):
    real = panels.Dialog.run
    monkeypatch.setattr(panels.Dialog, "run", lambda self, modal=True: real(self, False))
    monkeypatch.setattr(sketcher, "SketchEditor", _Editor)
    _Editor.opened, _Editor.answer = [], None
    a = StandInApp(root, new_project("static", 3))
    a.project["geometry"].update(source="build", features=[])
    yield a
    a.close()


def feats(app):
    return app.project["geometry"]["features"]


def with_sketch(f, *entities, plane=None):
    f["params"]["sketch"]["entities"] = [dict(e) for e in entities]
    if plane:
        f["params"]["sketch"]["plane"] = plane
    return f


def closed(d):
    return not d.winfo_exists()


def error_of(d):
    """The error line of a dialog left open; "" for one that closed with a result."""
    if closed(d):
        assert d.result is not None
        return ""
    text = str(d.err.cget("text"))
    assert d.result is None
    d.destroy()
    return text


# --- name and operation --------------------------------------------------------------------

@pytest.mark.parametrize("typed, index, error, stored", [
    ("  boss  ", 1, "", "boss"), ("first", 0, "", "first"),
    ("first", 1, "Another feature is already called 'first'", None),
    ("First", 1, "", "First"), ("   ", 1, "Enter a name", None)])
def test_name_check(app, typed, index, error, stored):
    feats(app).append(with_sketch(default_feature("extrude", "add", 3, 0, []), RECT))
    feats(app)[0]["name"] = "first"
    f = with_sketch(default_feature("extrude", "add", 3, 1, []), RECT)
    d = SketchFeatureDialog(app, f, index)
    d.name.set(typed)
    d.ok()
    assert error_of(d) == widgets.keep_units(error)
    assert (d.result["name"] if d.result else None) == stored
    assert f["name"] == "extrusion 2"


@pytest.mark.parametrize("kind, op, labels, start, stored", [
    ("sketch", "intersect", ["Add material (boss)", "Remove material (cut)"],
     "Add material (boss)", "add"),
    ("sketch", None, ["Add material (boss)", "Remove material (cut)"], "Add material (boss)",
     "add"),
    ("extrude", "intersect", ["Add material (boss)", "Remove material (cut)", "Keep the overlap"],
     "Keep the overlap", "intersect")])
def test_operations_offered(app, kind, op, labels, start, stored):
    f = with_sketch(default_feature(kind, "add", 3, 0, []), RECT)
    if op:
        f["op"] = op
    else:
        del f["op"]
    d = SketchFeatureDialog(app, f, 0)
    assert [lab for _k, lab in d.ops] == labels and d.op.get() == start
    d.ok()
    assert d.result["op"] == stored and closed(d)


def test_operation_labels_follow_the_language(app, monkeypatch):
    monkeypatch.setattr(i18n, "_catalogue", {"Add material (boss)": "Ajouter"})
    d = SketchFeatureDialog(app, with_sketch(default_feature("sketch", "add", 2, 0, []), RECT), 0)
    assert d.op.get() == "Ajouter"
    d.ok()
    assert d.result["op"] == "add"


# --- sketch summary and the sketcher -------------------------------------------------------

REG = {"type": "regular", "xc": 0.0, "yc": 0.0, "r": 0.02, "n": 6, "angle": 0.0}


@pytest.mark.parametrize("dim, n, plane, text", [
    (3, 0, None, "The sketch is empty."),
    (2, 3, None, "Sketch: 3 shapes (100 mm x 50 mm, 100 mm x 50 mm, 6 sides, 40 mm across "
                 "corners)"),
    (2, 5, None, "Sketch: 5 shapes (100 mm x 50 mm, 100 mm x 50 mm, 6 sides, 40 mm across "
                 "corners ...)"),
    (3, 1, None, "Sketch: 1 shapes (100 mm x 50 mm)  on XY"),
    (3, 1, "XZ", "Sketch: 1 shapes (100 mm x 50 mm)  on XZ")])
def test_sketch_summary(app, dim, n, plane, text):
    widgets.set_units(UnitSystem.preset("mm"))
    app.project["dim"] = dim
    ents = ([RECT, RECT, REG] + [RECT] * 2)[:n]
    d = SketchFeatureDialog(app, with_sketch(default_feature("extrude", "add", dim, 0, []),
                                             *ents, plane=plane), 0)
    assert str(d.sk_label.cget("text")) == widgets.keep_units(text)
    d.destroy()


def _pump(root, seconds):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        time.sleep(0.01)


@pytest.mark.parametrize("kind, dim, sk_dim, allow", [
    ("sketch", 2, 2, False), ("extrude", 3, 3, True), ("revolve", 2, 2, True)])
def test_empty_sketch_opens_the_sketcher_by_itself(app, kind, dim, sk_dim, allow):
    app.project["dim"] = dim
    d = SketchFeatureDialog(app, default_feature(kind, "add", dim, 0, []), 0)
    assert _Editor.opened == []
    d.name.set(" part ")
    _pump(app.root, 0.15)
    assert len(_Editor.opened) == 1
    o = _Editor.opened[0]
    assert (o["dim"], o["allow_plane"], o["title"]) == (sk_dim, allow, "Sketch for ' part '")
    # Cancelled: the dialog is as it was, and OK says why the sketch is refused.
    assert str(d.sk_label.cget("text")) == "The sketch is empty."
    d.ok()
    assert str(d.err.cget("text")) == EMPTY and d.result is None
    _Editor.answer = with_sketch(default_feature(kind, "add", dim, 0, []), RECT)["params"]["sketch"]
    d.edit_sketch()
    assert str(d.sk_label.cget("text")).startswith("Sketch: 1 shapes")
    d.ok()
    assert d.result["params"]["sketch"]["entities"] == [RECT]


def test_cancel_leaves_the_record(app):
    f = with_sketch(default_feature("extrude", "add", 3, 0, []), RECT)
    before = copy.deepcopy(f)
    d = SketchFeatureDialog(app, f, 0)
    d.v["depth"].set("")
    d.ok()
    d.v["depth"].set("30")
    d.destroy()
    assert d.result is None and f == before


# --- extrusion and revolution --------------------------------------------------------------

@pytest.mark.parametrize("mode, op, depth, error, stored", [
    ("Through all (cuts only)", "Add material (boss)", "abc",
     "'Through all' is for cuts; choose a depth for a boss", None),
    ("Through all (cuts only)", "Keep the overlap", "5",
     "'Through all' is for cuts; choose a depth for a boss", None),
    ("Through all (cuts only)", "Remove material (cut)", "abc", "", 0.01),
    ("Blind (given depth)", "Add material (boss)", "0", "Enter a depth greater than zero", None),
    ("Blind (given depth)", "Add material (boss)", "-5", "Enter a depth greater than zero", None),
    ("Blind (given depth)", "Add material (boss)", "abc", "Enter a depth greater than zero", None),
    ("Blind (given depth)", "Add material (boss)", "", "Enter a depth greater than zero", None),
    ("Mid-plane (depth split both ways)", "Add material (boss)", "2", "", 0.002)])
def test_extrusion_ok(app, mode, op, depth, error, stored):
    widgets.set_units(UnitSystem.preset("mm"))
    d = SketchFeatureDialog(app, with_sketch(default_feature("extrude", "add", 3, 0, []), RECT), 0)
    assert d.v["depth"].get() == "10"
    d.v["mode"].set(mode)
    d.op.set(op)
    d.changed()
    d.v["reverse"].set(True)
    d.v["depth"].set(depth)
    assert d.depth_entry.instate(["disabled"]) is mode.startswith("Through")
    assert d.rev_check.instate(["disabled"]) is not mode.startswith("Blind")
    d.ok()
    assert error_of(d) == widgets.keep_units(error)
    if stored is not None:
        q = d.result["params"]
        assert q["depth"] == pytest.approx(stored) and q["reverse"] is True
        assert q["mode"] == {"T": "through", "M": "mid"}[mode[0]]


@pytest.mark.parametrize("axis, points, angle, error", [
    ("Sketch vertical axis", ["0", "0", "0", "1"], "360", ""),
    ("Sketch vertical axis", ["0", "x", "0", "1"], "360", "The axis points must be numbers"),
    ("Sketch vertical axis", ["0", "0", "0", "1"], "0",
     "The angle must be more than 0 and at most 360 degrees"),
    ("Sketch vertical axis", ["0", "0", "0", "1"], "-10",
     "The angle must be more than 0 and at most 360 degrees"),
    ("Sketch vertical axis", ["0", "0", "0", "1"], "360.5",
     "The angle must be more than 0 and at most 360 degrees"),
    ("Sketch vertical axis", ["0", "0", "0", "1"], "abc", "'abc' is not a number"),
    ("Line through two points", ["50", "0", "50", "0"], "90",
     "the two points of the axis coincide"),
    ("Line through two points", ["50", "0", "50", "10"], "90",
     "the profile crosses the axis of revolution; move it to one side of the axis")])
def test_revolution_ok(app, axis, points, angle, error):
    widgets.set_units(UnitSystem.preset("mm"))
    d = SketchFeatureDialog(app, with_sketch(default_feature("revolve", "add", 3, 0, []), RECT), 0)
    d.v["axis"].set(axis)
    d.changed()
    assert all(e.instate(["disabled"]) is (axis != "Line through two points")
               for e in d.p1 + d.p2)
    for var, text in zip(d.pts, points):
        var.set(text)
    d.v["angle"].set(angle)
    d.ok()
    assert error_of(d) == widgets.keep_units(error)
    if not error:
        assert d.result["params"]["angle"] == 360.0 and d.result["params"]["axis"] == "v"


def test_empty_revolution_skips_the_axis_test(app):
    d = SketchFeatureDialog(app, default_feature("revolve", "add", 3, 0, []), 0)
    for var in d.pts:
        var.set("0")
    d.ok()
    assert str(d.err.cget("text")) == EMPTY
    d.destroy()


# --- reference outlines --------------------------------------------------------------------

def _extrude(plane, *ents, **params):
    f = with_sketch(default_feature("extrude", "add", 3, 0, []), *ents)
    if plane is None:
        del f["params"]["sketch"]["plane"]
    else:
        f["params"]["sketch"]["plane"] = plane
    f["params"].update(params)
    return f


BOX = {"kind": "box", "params": {"x": 0.0, "y": 0.0, "z": 0.0, "dx": 1.0, "dy": 0.2, "dz": 0.1}}


@pytest.mark.parametrize("dim, plane, feats_, upto, n_outlines, rect", [
    (3, "XY", [], 0, 0, None),
    (3, "XY", [BOX], 0, 0, None),
    (3, "XY", [BOX], 1, 0, [[0, 0], [1, 0], [1, 0.2], [0, 0.2]]),
    (3, "YZ", [BOX], 1, 0, [[0, 0], [0.2, 0], [0.2, 0.1], [0, 0.1]]),
    (3, "XZ", [BOX], 1, 0, [[0, 0], [1, 0], [1, 0.1], [0, 0.1]]),
    (3, "XY", [_extrude("XZ", RECT), _extrude(None, RECT)], 2, 1, "any"),
    (3, "XY", [{"kind": "fillet", "params": {"radius": 0.1, "edges": []}}], 1, 0, None),
    (3, "XY", [{"kind": "cad", "params": {"file": "/nonexistent/part.step"}}], 1, 0, None),
    (2, "XZ", [dict(_extrude("XY", RECT, {"type": "line", "x1": 0, "y1": 0, "x2": 1, "y2": 1}),
                    kind="sketch", suppressed=True)], 1, 1, None),
    (2, "XZ", [dict(_extrude("XY", RECT), kind="sketch")], 1, 1,
     [[0, 0], [0.1, 0], [0.1, 0.05], [0, 0.05]])])
def test_references(dim, plane, feats_, upto, n_outlines, rect):
    refs = _references(feats_, upto, {"plane": plane}, dim)
    outlines = refs[:n_outlines]
    assert all(lab == "" and np.asarray(pts).shape[1] == 2 for lab, pts in refs)
    for _lab, pts in outlines:
        assert np.allclose(pts, sketch.outline(RECT))
    rest = refs[n_outlines:]
    if rect is None:
        assert rest == []
    elif rect != "any":
        assert len(rest) == 1 and np.allclose(rest[0][1], rect)


# --- copy dialog ---------------------------------------------------------------------------

def copy_dialog(app, kind, dim=3, **params):
    app.project["dim"] = dim
    region = with_sketch(default_feature("sketch", "add", 2, 0, []), RECT)
    feats(app)[:] = [dict(BOX, name="box 1"), region]
    f = default_feature(kind, "pattern", dim, 2, feats(app))
    f["params"].update(params)
    return CopyDialog(app, f, 2)


@pytest.mark.parametrize("direction, spacing, count, error, stored", [
    (["0", "0", "0"], "5", "3", "Give a direction", None),
    (["0", "2", "0"], "-5", "3.0", "", {"dx": 0.0, "dy": 2.0, "dz": 0.0, "spacing": -0.005,
                                       "count": 3}),
    (["1", "0", "0"], "0", "3", "Give a spacing and at least 2 instances", None),
    (["1", "0", "0"], "abc", "3", "Give a spacing and at least 2 instances", None),
    (["1", "0", "0"], "5", "2.5", "Give a spacing and at least 2 instances", None),
    (["1", "0", "0"], "5", "1", "Give a spacing and at least 2 instances", None),
    (["1", "0", "0"], "5", "inf", "Give a spacing and at least 2 instances", None),
    (["1", "0", "0"], "5", "abc", "'abc' is not a number", None),
    (["x", "0", "0"], "5", "3", "'x' is not a number", None)])
def test_linear_pattern(app, direction, spacing, count, error, stored):
    widgets.set_units(UnitSystem.preset("mm"))
    d = copy_dialog(app, "pattern_linear")
    assert d.srcs == ["box 1", "sketched region 1"] and d.src.get() == "sketched region 1"
    for var, text in zip(d.dirs, direction):
        var.set(text)
    d.v["spacing"].set(spacing)
    d.v["count"].set(count)
    d.ok()
    assert error_of(d) == widgets.keep_units(error)
    if stored:
        q = d.result["params"]
        assert {k: q[k] for k in stored} == pytest.approx(stored) and type(q["count"]) is int
        assert d.result["op"] == "pattern"


@pytest.mark.parametrize("dim, angle, error", [
    (3, "360", ""), (3, "-360", ""),
    (3, "0", "At least 2 instances and an angle up to 360 degrees"),
    (3, "360.5", "At least 2 instances and an angle up to 360 degrees"),
    (3, "nan", "At least 2 instances and an angle up to 360 degrees"), (2, "90", "")])
def test_circular_pattern(app, dim, angle, error):
    d = copy_dialog(app, "pattern_circular", dim, ax=0.5, ay=0.0, az=0.0)
    assert hasattr(d, "axis") is (dim == 3) and len(d.centre) == dim
    d.v["angle"].set(angle)
    d.ok()
    assert error_of(d) == widgets.keep_units(error)
    if not error:
        q = d.result["params"]
        assert (q["z"], q["ax"], q["count"], q["angle"]) == (0.0, 0.5, 4, float(angle))


def test_circular_axis_checks(app):
    d = copy_dialog(app, "pattern_circular", 3)
    d.centre[1].set("abc")
    d.ok()
    assert str(d.err.cget("text")) == "The axis point must be numbers"
    d.centre[1].set("0")
    for var in d.axis:
        var.set("0")
    d.ok()
    assert str(d.err.cget("text")) == "Give an axis direction"
    d.axis[2].set("1")
    d.ok()
    assert d.result is not None


@pytest.mark.parametrize("dim, stored, labels, start", [
    (2, "XY", ["Plane x = offset (YZ)", "Plane y = offset (XZ)"], "Plane x = offset (YZ)"),
    (3, "XY", ["Plane x = offset (YZ)", "Plane y = offset (XZ)", "Plane z = offset (XY)"],
     "Plane z = offset (XY)")])
def test_mirror(app, dim, stored, labels, start):
    d = copy_dialog(app, "mirror", dim, plane=stored)
    assert [lab for _k, lab in d.planes] == labels and d.v["plane"].get() == start
    assert d.srcs[0] == WHOLE_BODY and d.src.get() == "(whole body)"
    d.v["offset"].set("abc")
    d.ok()
    assert str(d.err.cget("text")) == "The offset must be a number"
    d.v["offset"].set("0.5")
    d.ok()
    q = d.result["params"]
    assert (q["source"], q["plane"], q["offset"]) == (WHOLE_BODY, start[-3:-1], 0.5)


def test_pattern_without_sources(app):
    feats(app)[:] = [{"name": "part", "kind": "cad", "params": {"file": "a.step"}}]
    f = default_feature("pattern_linear", "pattern", 3, 1, feats(app))
    f["params"]["source"] = "gone"
    d = CopyDialog(app, f, 1)
    assert str(d.err.cget("text")) == ("Add a shape or a sketch feature first; patterns repeat "
                                       "an earlier feature.")
    assert d.src.get() == "gone"
    d.ok()
    assert str(d.err.cget("text")) == "Choose the feature to repeat"
    d.destroy()


def test_pattern_sources_stop_at_its_index(app):
    feats(app)[:] = [dict(BOX, name="a"), dict(BOX, name="b"), dict(BOX, name="c")]
    d = CopyDialog(app, default_feature("pattern_linear", "pattern", 3, 1, feats(app)[:1]), 1)
    assert d.srcs == ["a"]
    d.destroy()


# --- dispatch ------------------------------------------------------------------------------

def test_edit_dispatch(app, monkeypatch):
    def no_window(*args, **kw):
        raise AssertionError("a dialog opened")
    monkeypatch.setattr(panels.Dialog, "__init__", no_window)
    for kind in ("box", "cad", "rectangle"):
        assert features.edit(app, {"kind": kind, "params": {}}, 0) is None


def test_edit_cancel_and_confirm(app, monkeypatch):
    f = with_sketch(default_feature("sketch", "add", 2, 0, []), RECT)
    before = copy.deepcopy(f)
    monkeypatch.setattr(panels.Dialog, "run", lambda self, modal=True: self.destroy())
    assert features.edit(app, f, 0) is None and f == before
    monkeypatch.setattr(panels.Dialog, "run", lambda self, modal=True: self.ok())
    out = features.edit(app, f, 0)
    assert out is not f and out == dict(before, op="add") and f == before


@pytest.mark.parametrize("name, mode, depth, error", [
    ("", "Through all (cuts only)", "0", "Enter a name"),
    ("cut", "Through all (cuts only)", "0",
     "'Through all' is for cuts; choose a depth for a boss"),
    ("cut", "Blind (given depth)", "0", "Enter a depth greater than zero"),
    ("cut", "Blind (given depth)", "5", EMPTY)])
def test_extrusion_checks_in_order(app, name, mode, depth, error):
    d = SketchFeatureDialog(app, default_feature("extrude", "add", 3, 0, []), 0)
    d.name.set(name)
    d.v["mode"].set(mode)
    d.v["depth"].set(depth)
    d.ok()
    assert error_of(d) == widgets.keep_units(error)
