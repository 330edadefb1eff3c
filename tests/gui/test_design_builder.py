"""The display builder over a kernel that counts builds: shared builds, the
window's cache and its keys, qualities, failures, and closing mid-build."""

import gc
import json
import threading
from types import SimpleNamespace

import numpy as np
import pytest

from qorvane import geometry
from qorvane.cad.session import KernelError
from qorvane.geostore import FeatureError
from qorvane.gui import design as D
from tests.gui._design_app import Part, Viewer, feature, mesh, use_kernel


@pytest.fixture
def kernel(monkeypatch):
    return use_kernel(monkeypatch)


@pytest.fixture
def app(root):
    return SimpleNamespace(root=root, viewer=Viewer())


def design(n=1, **extra):
    return dict({"features": [feature("F%d" % i) for i in range(n)]}, **extra)


def test_two_gets_of_one_key_build_once_and_share_the_object(app, kernel):
    kernel.gate.clear()
    b = D.Builder(app)
    got = []
    b.get(design(), lambda r: got.append(("a", r)))
    b.get(design(), lambda r: got.append(("b", r)))
    assert b.busy() and got == []
    kernel.gate.set()
    b.wait(10)
    assert len(kernel.builds) == 1 and [t for t, _ in got] == ["a", "b"]
    assert got[0][1] is got[1][1] and got[0][1].error is None
    assert not b._polling and gc.isenabled()
    seen = []
    b.get(design(), seen.append)          # a hit answers inside the call
    assert seen == [got[0][1]] and len(kernel.builds) == 1


def test_the_eleventh_result_evicts_the_least_used(app, kernel):
    b = D.Builder(app)
    for n in range(1, 11):                # one at a time: builds in parallel finish
        b.get(design(n), lambda r: None)  # in any order, and that order is the use order
        b.wait(10)
    b.get(design(1), lambda r: None)      # a hit counts as use
    b.get(design(11), lambda r: None)
    b.wait(10)
    keys = list(b.cache)
    assert len(keys) == D.CACHE_SIZE
    assert b.cache_key(design(2)) not in b.cache
    assert keys[-2:] == [b.cache_key(design(1)), b.cache_key(design(11))]


def test_closing_mid_build_calls_nothing_and_a_new_builder_finds_it(app, kernel):
    kernel.gate.clear()
    b = D.Builder(app)
    got = []
    b.get(design(), got.append)
    b.alive = False
    kernel.gate.set()
    b.wait(10)
    assert got == []
    again = D.Builder(app)
    assert again.cache is b.cache is app._design_cache
    again.get(design(), got.append)
    assert len(got) == 1 and len(kernel.builds) == 1


def test_the_builder_copies_the_design(app, kernel):
    kernel.gate.clear()
    b = D.Builder(app)
    g = design()
    b.get(g, lambda r: None)
    g["features"][0]["params"]["depth"] = 9.0
    kernel.gate.set()
    b.wait(10)
    assert kernel.builds[0][0]["features"][0]["params"]["depth"] == 0.01


@pytest.mark.parametrize("gl, fine, third, display", [
    (False, False, False, (0.012, 28)),
    (True, False, "gl", (0.12 / 14, 48)),
    (True, True, "fine", (0.003, 90)),
])
def test_quality_key_and_mesh_size(app, kernel, gl, fine, third, display):
    app.viewer.gl = gl
    b = D.Builder(app)
    k = b.cache_key(design(), fine)
    assert json.loads(k)[2] == third
    b.get(design(), lambda r: None, fine)
    b.wait(10)
    h, per_turn = kernel.builds[0][1]
    assert h == pytest.approx(display[0]) and per_turn == display[1]


def test_view_key_is_the_plain_key_and_missing_keys_are_empty(app):
    b = D.Builder(SimpleNamespace(root=app.root, viewer=object()))   # no OpenGL question
    assert b.quality(False) == "view"
    assert b.cache_key({}) == D.Builder.key({}) == D.Builder.key(
        {"features": [], "rollback": None})


def test_the_parameters_are_part_of_the_key():
    g = design()
    h = dict(design(), parameters=[{"name": "w", "expr": {"text": "20", "unit": "mm"}}])
    assert D.Builder.key(g) != D.Builder.key(h)


@pytest.mark.parametrize("answer, kind, cached", [
    (lambda g: Part(None, FeatureError(0, "the sketch is empty"), 0), FeatureError, True),
    (lambda g: Part(None, None, 0), RuntimeError, False),
    (lambda g: (_ for _ in ()).throw(KernelError("session died")), KernelError, False),
])
def test_failures_reach_the_callback_and_only_feature_errors_stay(app, kernel, answer, kind,
                                                                   cached):
    kernel.answer = answer
    b = D.Builder(app)
    got = []
    b.get(design(), got.append)
    b.wait(10)
    assert isinstance(got[0], kind)
    assert (b.cache_key(design()) in b.cache) is cached
    if kind is RuntimeError:
        assert str(got[0]) == "There is nothing to show"


def test_a_later_failing_feature_marks_the_mesh(app, kernel):
    err = FeatureError(2, "the fillet radius is too large")
    kernel.answer = lambda g: Part(mesh(), err, 2)
    b = D.Builder(app)
    got = []
    b.get(design(3), got.append)
    b.wait(10)
    assert got[0].error is err


def test_a_box_that_cannot_be_bounded_builds_at_a_tenth_of_a_metre(app, kernel):
    bad = {"features": [feature("F", depth=0.0)]}
    b = D.Builder(app)
    b.get(bad, lambda r: None)
    b.wait(10)
    assert kernel.builds[0][1] == (pytest.approx(0.01), 28)


def test_a_callback_error_does_not_stop_the_others(app, kernel, monkeypatch):
    reported = []
    monkeypatch.setattr(app.root, "report_callback_exception", lambda *a: reported.append(a),
                        raising=False)
    b = D.Builder(app)
    got = []
    b.get(design(), lambda r: 1 / 0)
    b.get(design(), got.append)
    b.wait(10)
    assert len(got) == 1 and len(reported) == 1 and not b._polling


def test_wait_returns_at_once_or_after_its_timeout(app, kernel, monkeypatch):
    import time
    b = D.Builder(app)
    turns, update = [], app.root.update
    monkeypatch.setattr(app.root, "update", lambda: turns.append(1) or update())
    b.wait(5)
    assert turns == []
    kernel.gate.clear()
    b.get(design(), lambda r: None)
    t0 = time.monotonic()
    b.wait(0.3)
    assert time.monotonic() - t0 >= 0.3 and b.busy() and turns
    kernel.gate.set()
    b.wait(10)


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_without_the_kernel_the_part_is_meshed_by_gmsh(app, monkeypatch):
    from qorvane.cad import session
    monkeypatch.setattr(session, "available", lambda: False)
    b = D.Builder(app)
    got = []
    b.get(design(), got.append)
    b.wait(60)
    X = np.asarray(got[0].nodes)
    assert np.allclose(X.max(axis=0) - X.min(axis=0), [0.12, 0.04, 0.01], atol=1e-6)
    assert getattr(got[0], "error", None) is None
    bad = []
    b.get({"features": [feature("F", depth=0.0)]}, bad.append)
    b.wait(10)
    assert isinstance(bad[0], ValueError)


def test_the_edge_table_the_view_reads_is_made_on_the_worker(app, kernel, monkeypatch):
    # it was made on the Tk thread when the part was first shown: 0.21 s for the
    # angle bracket's view mesh
    from qorvane.drawing import ModelMesh
    made, real = [], ModelMesh.edge_normals

    def edge_normals(self):
        if self._edge_normals is None:
            made.append(threading.current_thread() is threading.main_thread())
        return real(self)

    monkeypatch.setattr(ModelMesh, "edge_normals", edge_normals)
    b = D.Builder(app)
    got = []
    b.get(design(), got.append)
    b.wait(10)
    assert made == [False]
    assert got[0].edge_kind([0, 1]) == "sharp" and made == [False]


def test_the_orientation_a_face_pick_reads_is_made_on_the_worker_and_per_build(
        app, kernel, monkeypatch):
    # it was made on the Tk thread at every face pick: 0.12-0.4 s for the angle bracket
    from qorvane import drawing
    from qorvane.gui._designtree import flat_faces
    made, real = [], drawing._oriented

    def oriented(mm):
        made.append(threading.current_thread() is threading.main_thread())
        return real(mm)

    monkeypatch.setattr(drawing, "_oriented", oriented)
    b = D.Builder(app)
    got = []
    b.get(design(), got.append)
    b.wait(10)
    assert made == [False]
    assert list(flat_faces(got[0])) == [1] and list(flat_faces(got[0])) == [1]
    assert made == [False]
    # a rebuilt part (the workspace's rebuild forgets the cache) is a new mesh with its
    # own orientation, never the one before
    T = got[0].oriented()
    b.cache.clear()
    kernel.answer = lambda g: Part(mesh(tag=2))
    b.get(design(), got.append)
    b.wait(10)
    assert made == [False, False] and got[1] is not got[0]
    assert list(flat_faces(got[1])) == [2] and got[0].oriented() is T


def test_a_part_file_saved_again_is_built_anew(app, kernel, tmp_path):
    """The window's cache answered with the part of the file as it was, until a feature
    changed."""
    import os
    part = tmp_path / "part.step"
    part.write_bytes(b"first version")
    g = design(1)
    g["features"].insert(0, {"kind": "cad", "op": "add",
                             "params": {"file": str(part), "bbox": [0, 0, 0, 1, 1, 1]}})
    b = D.Builder(app)
    for _ in range(2):
        b.get(g, lambda r: None)
        b.wait(10)
    assert len(kernel.builds) == 1
    stamp = os.stat(part).st_mtime_ns
    part.write_bytes(b"First version")               # its size and time of change kept
    os.utime(part, ns=(stamp, stamp))
    b.get(g, lambda r: None)
    b.wait(10)
    assert len(kernel.builds) == 2
