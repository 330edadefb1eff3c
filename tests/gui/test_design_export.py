"""Part export: the proposed file, cancelling, the missing gmsh package, the
element size of an STL, failing features, and with the real Gmsh the STL and
STEP files of a 120 x 40 x 10 mm block."""

import os
import subprocess
import sys
import threading
import time
from types import SimpleNamespace

import numpy as np
import pytest

from qorvane import geometry
from qorvane.geostore import FeatureError
from qorvane.gui import design as D
from tests.gui import _design_app as A
from tests.gui._tk import pump


@pytest.fixture
def boxes(monkeypatch):
    """The message boxes and the save dialog, recording; the dialog answers ``path``."""
    rec = SimpleNamespace(info=[], error=[], dialog=[], path="/tmp/out/part.stl")
    monkeypatch.setattr(D.messagebox, "showinfo", lambda *a, **k: rec.info.append((a, k)))
    monkeypatch.setattr(D.messagebox, "showerror", lambda *a, **k: rec.error.append((a, k)))

    def ask(**k):
        rec.dialog.append(k)
        return rec.path
    monkeypatch.setattr(D, "_asksaveasfilename", ask)
    return rec


@pytest.fixture
def kernel(monkeypatch):
    k = A.use_kernel(monkeypatch)
    k.exports = []
    k.export = lambda path, fmt=None, s=None, h=0.0: k.exports.append((path, fmt, h))
    from qorvane.cad import session
    s = SimpleNamespace(build_lock=threading.RLock())
    monkeypatch.setattr(session, "session", lambda: s)
    return k


@pytest.fixture
def ws(root, monkeypatch):
    A.install(monkeypatch)
    app = A.App(root)
    app.project["geometry"]["features"] = [A.feature("base"), A.feature("boss"),
                                           A.feature("third")]
    panel = A.Panel(app)
    w = panel.ws = D.Workspace(panel)
    yield w
    app.destroy()


def settle(ws, rec, seconds=20):
    end = time.monotonic() + seconds
    while not (ws.app.logs or rec.error) and time.monotonic() < end:
        pump(ws.app.root, 0.02)


@pytest.mark.parametrize("name, fmt, proposed", [
    (None, "step", "part.step"), ("   ", "brep", "part.brep"), (" Bracket ", "stl", "Bracket.stl"),
    ("../../.config/autostart/run", "step", "_______config_autostart_run.step"),
    ("/etc/passwd", "stl", "_etc_passwd.stl"), ("a\nb\\c", "brep", "a_b_c.brep"),
])
def test_the_proposed_file(ws, boxes, kernel, name, fmt, proposed):
    ws.p["name"] = name
    boxes.path = ""
    ws.export_part(fmt)
    d, = boxes.dialog
    assert d["initialfile"] == proposed and d["defaultextension"] == "." + fmt
    assert d["filetypes"] == [(fmt.upper(), "*." + fmt)] and d["title"] == "Export"
    assert "initialdir" not in d and d["parent"] is ws.app.root


def test_cancelling_starts_nothing(ws, boxes, kernel):
    boxes.path = ""
    ws.export_part("stl")
    pump(ws.app.root, 0.2)
    assert ws.app.hints == [] and ws.app.logs == [] and kernel.builds == []


def test_without_gmsh_only_the_information_box(ws, boxes, monkeypatch):
    from qorvane.cad import session
    monkeypatch.setattr(session, "available", lambda: False)
    ws.export_part("step")
    (args, _), = boxes.info
    assert args == ("Export", "Saving the part needs the gmsh Python package (pip install gmsh).")
    assert boxes.dialog == []


def test_an_stl_of_a_120_by_40_by_10_block_gets_2_mm_elements(ws, boxes, kernel):
    del ws.feats[1:]
    ws.export_part("stl")
    assert ws.app.hints == ["Saving part.stl ..."]
    ws.feats.append(A.feature("late"))          # after the file was chosen: not exported
    settle(ws, boxes)
    (path, fmt, h), = kernel.exports
    assert (path, fmt) == (boxes.path, "stl") and h == pytest.approx(0.002)
    assert len(kernel.builds[0][0]["features"]) == 1
    assert ws.app.logs == [("Part saved as /tmp/out/part.stl.", None)]
    assert ws.app.hints[-1] == "Saved part.stl"


@pytest.mark.parametrize("suppressed, rollback", [(True, None), (1, None), (False, 1)],
                         ids=["suppressed", "suppressed 1", "past the marker"])
def test_a_feature_the_part_is_saved_without_leaves_its_stl_elements(ws, boxes, kernel,
                                                                     suppressed, rollback):
    """The size was a 60th of the box of every feature: a suppressed 2 m box (or one past
    the marker) gave the block 33 mm triangles."""
    del ws.feats[1:]
    ws.feats.append(dict(A.feature("spare", "box", x=0, y=0, z=0, dx=2, dy=2, dz=2),
                         suppressed=suppressed))
    ws.p["geometry"]["rollback"] = rollback
    ws.export_part("stl")
    settle(ws, boxes)
    (_path, fmt, h), = kernel.exports
    assert fmt == "stl" and h == pytest.approx(0.002)


ROW = {"name": "row", "kind": "pattern_linear", "op": "add",
       "params": {"source": "spare", "count": 2, "spacing": 3}}


@pytest.mark.parametrize("spare, row", [(True, True), (False, False)],
                         ids=["a pattern of a suppressed box", "a box that failed"])
def test_a_part_saved_as_far_as_a_failed_feature_has_the_stl_elements_of_what_it_holds(
        ws, boxes, kernel, spare, row):
    """The part is saved up to the feature that failed: its triangles are a 60th of that.
    A pattern of a suppressed box failed the export ("'row' repeats 'spare', which is not an
    earlier feature"), which wrote the part before it; a 2 m box that failed sized them."""
    del ws.feats[1:]
    ws.feats.append(dict(A.feature("spare", "box", x=0, y=0, z=0, dx=2, dy=2, dz=2),
                         suppressed=spare))
    if row:
        ws.feats.append(dict(ROW))
    failed = len(ws.feats) - 1
    kernel.answer = lambda g: A.Part(None, FeatureError(failed, "bad"), 1)
    ws.export_part("stl")
    settle(ws, boxes)
    assert boxes.error == []
    (_path, fmt, h), = kernel.exports
    assert fmt == "stl" and h == pytest.approx(0.002)
    assert ws.app.logs == [("Part saved as /tmp/out/part.stl. (only the features before '%s', "
                            "which failed)" % ws.feats[failed]["name"], None)]


@pytest.mark.parametrize("index, named", [(2, "third"), (7, "")])
def test_a_later_failing_feature_is_noted(ws, boxes, kernel, index, named):
    kernel.answer = lambda g: A.Part(None, FeatureError(index, "bad"), 2)
    ws.export_part("step")
    settle(ws, boxes)
    assert ws.app.logs == [("Part saved as /tmp/out/part.stl. (only the features before '%s', "
                            "which failed)" % named, None)]


def test_a_first_feature_that_fails_writes_nothing(ws, boxes, kernel):
    kernel.answer = lambda g: A.Part(None, FeatureError(0, "the sketch is empty"), 0)
    ws.export_part("step")
    settle(ws, boxes)
    (args, k), = boxes.error
    assert args == ("Export", "the sketch is empty") and k["parent"] is ws.app.root
    assert kernel.exports == [] and ws.app.logs == []
    assert ws.app.hints == ["Saving part.stl ..."]


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_real_gmsh_stl_and_step_of_the_block(ws, boxes, tmp_path):
    pytest.importorskip("qorvane.cad.kernel")
    from qorvane.cad import session
    if not session.available():
        pytest.skip("needs the gmsh Python package")
    del ws.feats[1:]
    for fmt in ("stl", "step"):
        boxes.path = str(tmp_path / ("block." + fmt))
        ws.app.logs.clear()
        ws.export_part(fmt)
        settle(ws, boxes, 120)
        assert boxes.error == [] and os.path.exists(boxes.path)
    import meshio
    m = meshio.read(str(tmp_path / "block.stl"))
    tri = m.cells_dict["triangle"]
    X = m.points
    assert np.allclose(X.max(axis=0) - X.min(axis=0), [120, 40, 10], atol=1e-3)
    edges = np.linalg.norm(X[tri] - X[np.roll(tri, 1, axis=1)], axis=2).ravel()
    assert np.median(edges) == pytest.approx(2.0, rel=0.1)
    code = ("import gmsh, sys; gmsh.initialize(); gmsh.option.setNumber('General.Terminal', 0);"
            "gmsh.model.occ.importShapes(sys.argv[1]); gmsh.model.occ.synchronize();"
            "b = gmsh.model.getBoundingBox(-1, -1); print(b[3]-b[0], b[4]-b[1], b[5]-b[2])")
    out = subprocess.run([sys.executable, "-c", code, str(tmp_path / "block.step")],
                         capture_output=True, text=True, timeout=120, check=True)
    size = [float(x) for x in out.stdout.split()[-3:]]
    assert np.allclose(size, [120, 40, 10], atol=0.01)


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_real_gmsh_step_of_an_imported_part_is_in_millimetres(ws, boxes, tmp_path):
    """The part of a STEP file in millimetres, saved as STEP: OpenCASCADE kept the import's
    metre unit and the 1 m beam came out 1 km long."""
    pytest.importorskip("qorvane.cad.kernel")
    from qorvane.cad import session
    from qorvane.geostore import import_feature
    if not session.available():
        pytest.skip("needs the gmsh Python package")
    beam = os.path.join(os.path.dirname(D.__file__), "..", "examples", "cad", "beam_mm.step")
    ws.feats[:] = [import_feature(beam, 3)]
    boxes.path = str(tmp_path / "beam.step")
    ws.export_part("step")
    settle(ws, boxes, 120)
    assert boxes.error == [] and os.path.exists(boxes.path)
    code = ("import gmsh, sys; gmsh.initialize(); gmsh.option.setNumber('General.Terminal', 0);"
            "gmsh.model.occ.importShapes(sys.argv[1]); gmsh.model.occ.synchronize();"
            "b = gmsh.model.getBoundingBox(-1, -1); print(b[3]-b[0], b[4]-b[1], b[5]-b[2])")
    out = subprocess.run([sys.executable, "-c", code, boxes.path],
                         capture_output=True, text=True, timeout=120, check=True)
    size = [float(x) for x in out.stdout.split()[-3:]]
    assert np.allclose(size, [1000, 100, 50], atol=0.01)


def test_real_gmsh_step_of_a_threaded_part_holds_the_features_after_the_thread(
        ws, boxes, tmp_path):
    """Saved without names, the thread found no face: the file held the part only as far as
    the thread, and the fillet after it was missing."""
    pytest.importorskip("qorvane.cad.kernel")
    from qorvane.cad import session
    from qorvane.geostore import open_geometry
    from qorvane.gui import _meshbuild
    from qorvane.study import Study, mm
    if not session.available():
        pytest.skip("needs the gmsh Python package")
    with Study("static", "Plate") as s:
        s.box(0, 0, 0, 40 * mm, 40 * mm, 10 * mm)
        s.cylinder(20 * mm, 20 * mm, -1 * mm, 3 * mm, 12 * mm, cut=True, name="Bore")
        s.thread((17 * mm, 17 * mm, 0, 23 * mm, 23 * mm, 10 * mm))
        s.fillet((0, 0, 10 * mm, 40 * mm, 0, 10 * mm), 1 * mm)
        made = _meshbuild.geometry_from_project(s.project, all_faces=False)[0].measure()
        ws.feats[:] = s.project["geometry"]["features"]
    boxes.path = str(tmp_path / "plate.step")
    ws.export_part("step")
    settle(ws, boxes, 120)
    assert boxes.error == [] and os.path.exists(boxes.path)
    assert not any("failed" in str(line) for line in ws.app.logs)
    assert open_geometry(boxes.path).measure() == pytest.approx(made, rel=1e-6)
