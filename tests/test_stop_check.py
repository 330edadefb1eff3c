"""The stop request of a thread's meshing (``geometry.run_control``) ends the solver
library's long calls on that thread, as Ctrl+C ends them on the main thread, and the
steps that copy or sort the cells of a large mesh between blocks."""

import threading
import time

import numpy as np
import pytest

from qorvane import _core, _stopping, geometry, meshmend, plot
from qorvane.model import Elasticity, Mesh


def on_worker(fn):
    """Run ``fn`` on a new thread inside a run_control whose stop is requested from the
    start: (what it raised or None, seconds it took, beats of the calling thread)."""
    out = {}

    def work():
        started = time.monotonic()
        try:
            with geometry.run_control(stop=lambda: True):
                fn()
        except BaseException as e:  # noqa: BLE001 - the test looks at it
            out["error"] = e
        out["seconds"] = time.monotonic() - started

    beats = 0
    thread = threading.Thread(target=work)
    thread.start()
    while thread.is_alive():
        beats += 1
        thread.join(0.01)
    return out.get("error"), out["seconds"], beats


def test_a_long_library_computation_ends_at_the_stop_request_of_its_thread():
    m = Mesh.rectangle(1.0, 1.0, 4, 4)
    e = Elasticity(m, E=200.0, nu=0.3, model="plane_strain", density=1.0)
    e.fix("left", x=0.0, y=0.0).traction("right", (0.5, 0.0))
    error, seconds, beats = on_worker(lambda: e.transient(1e-3, 10 ** 8))
    assert isinstance(error, geometry.GmshStopped)
    assert seconds < 2.0 and beats >= 5  # the calling thread ran meanwhile
    assert e.solve().u.shape == (25, 2)  # the model is usable again


def test_a_request_of_another_thread_leaves_a_computation_running():
    stop = threading.Event()
    stop.set()
    with geometry.run_control(stop=stop.is_set):
        error, _, _ = on_worker(lambda: None)
        assert error is None
        # this thread's own block is asked, not the worker's
        with pytest.raises(geometry.GmshStopped):
            _stopping.check()


def test_copying_the_cells_out_ends_at_a_stop_request(monkeypatch):
    m = Mesh.cuboid(1.0, 1.0, 1.0, 4, 4, 4)
    monkeypatch.setattr("qorvane.model._COPY_BLOCK", 16)
    error, _, _ = on_worker(m.cells_by_type)
    assert isinstance(error, geometry.GmshStopped)
    conn, ids = m.cells_by_type()["hex8"]
    assert conn.shape == (64, 8) and conn.flags.writeable and list(ids) == list(range(64))


def test_the_stop_check_is_a_callable_or_none():
    try:
        with pytest.raises(TypeError):
            _core.set_stop_check("not callable")
        _core.set_stop_check(None)
    finally:
        _core.set_stop_check(_stopping.check)


def unique_mask(keys):
    _, inverse, counts = np.unique(keys, axis=0, return_inverse=True, return_counts=True)
    return counts[inverse.reshape(-1)] == 1


@pytest.mark.parametrize("rows", [1, 3, 64, 1 << 18])
def test_rows_that_occur_once_in_buckets_of_any_size(monkeypatch, rows):
    rng = np.random.default_rng(5)
    quads = np.sort(rng.integers(1, 40, size=(300, 4)), axis=1)
    tris = np.sort(rng.integers(1, 40, size=(200, 3)), axis=1)
    keys = np.vstack([quads, quads[:50], np.hstack([np.zeros((200, 1), dtype=int), tris]),
                      quads[:7], np.zeros((1, 4), dtype=int)])
    keys = keys[rng.permutation(len(keys))]
    monkeypatch.setattr(plot._stopping, "ROWS", rows)
    assert np.array_equal(plot._single(keys), unique_mask(keys))


def test_sorting_the_faces_ends_at_a_stop_request(monkeypatch):
    keys = np.sort(np.random.default_rng(1).integers(1, 90, size=(2000, 4)), axis=1)
    monkeypatch.setattr(plot._stopping, "ROWS", 64)
    calls = []
    real = np.lexsort

    def counted(k):
        calls.append(1)
        return real(k)

    monkeypatch.setattr(plot.np, "lexsort", counted)
    error, _, _ = on_worker(lambda: plot._single(keys))
    assert isinstance(error, geometry.GmshStopped) and not calls


def test_the_folded_cell_search_ends_at_a_stop_request(monkeypatch):
    m = Mesh.cuboid(1.0, 1.0, 1.0, 4, 4, 4, "tet4")
    monkeypatch.setattr(meshmend._stopping, "ROWS", 32)
    sides = []
    monkeypatch.setattr(meshmend, "_facet_sides", lambda *a: sides.append(1))
    with geometry.run_control(stop=lambda: False):
        cells = m.cells_by_type()  # copied out before the stop: the search itself must stop
    monkeypatch.setattr(Mesh, "cells_by_type", lambda self: cells)
    error, _, _ = on_worker(lambda: meshmend.folded_over(m))
    assert isinstance(error, geometry.GmshStopped) and not sides
