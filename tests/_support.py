"""Test helpers shared by the tests of the solver module.

``f64``, ``coords`` and ``node_at`` read the little-endian byte buffers the
solver module returns. ``build_path`` and ``probe_path`` find the test-only
drivers built with the C++ tests (``QOR_BUILD_DIR`` points to another build).
``run_script`` runs a script in a fresh interpreter with a given number of
worker threads and reads the JSON it prints; ``assert_other_threads_run``
checks that a computation leaves the interpreter to other Python threads.
``assert_refused_unchanged`` checks that a refused set-up call leaves a
problem as it was. ``step_mesh`` makes a backward-facing step's quadrilaterals
from its grid lines. The conftest has pytest rewrite this module's asserts.
"""

import json
import math
import os
import struct
import subprocess
import sys
import threading
import time

import pytest

__all__ = ["ROOT", "f64", "coords", "node_at", "build_path", "probe_path", "run_script",
           "assert_other_threads_run", "assert_refused_unchanged"]

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def f64(data):
    return struct.unpack(f"<{len(data) // 8}d", data)


def coords(mesh):
    v = f64(mesh.nodes_bytes())
    return [v[3 * i:3 * i + 3] for i in range(len(v) // 3)]


def node_at(mesh, x, y, z=0.0):
    return next(i for i, p in enumerate(coords(mesh)) if math.dist(p, (x, y, z)) < 1e-9)


def build_path(library, name):
    """Path of ``name`` in the build folder of ``solver/<library>``."""
    build = os.environ.get("QOR_BUILD_DIR", os.path.join(ROOT, "build"))
    return os.path.join(build, "solver", library, name)


def probe_path(library, name):
    """As build_path; fails the test when the driver has not been built."""
    path = build_path(library, name)
    if not os.path.exists(path):
        pytest.fail(f"{path} does not exist: build the C++ tests first (make build)")
    return path


def run_script(script, threads):
    """The JSON printed by ``script`` run with ``threads`` worker threads."""
    env = dict(os.environ, QORVANE_THREADS=str(threads), PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", script], env=env, cwd=ROOT, capture_output=True, text=True,
                          timeout=60)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def assert_other_threads_run(solve):
    """Calls ``solve()`` while another thread counts, and asserts that the
    counter made progress in the middle half of the call."""
    stamps, stop = [], threading.Event()

    def count():
        n = 0
        while not stop.is_set():
            n += 1
            if n % 200 == 0:
                stamps.append(time.perf_counter())

    counter = threading.Thread(target=count)
    counter.start()
    try:
        time.sleep(0.02)
        start = time.perf_counter()
        solve()
        end = time.perf_counter()
    finally:
        stop.set()
        counter.join()
    middle = [t for t in stamps if start + 0.25 * (end - start) < t < end - 0.25 * (end - start)]
    assert middle, f"no progress of another thread during a {end - start:.3f} s solve"


def assert_refused_unchanged(problem, call, exc, message):
    """``call(problem)`` raises ``exc`` (with the text ``message`` unless it
    is None) and leaves ``problem`` with the same description as before."""
    before = repr(problem)
    with pytest.raises(exc) as e:
        call(problem)
    if message is not None:
        assert str(e.value) == message
    assert repr(problem) == before


def step_mesh(xs, ys):
    """The quadrilaterals of a backward-facing step of height 1 on the grid
    lines ``xs`` (the step's face at x = 0) and ``ys`` (its top at y = 1),
    with the sides inlet, outlet, top, lower, step and bottom."""
    import numpy as np

    from bench.bench_flow import step_sides
    from qorvane.model import Mesh
    xs, ys = np.asarray(xs, float), np.asarray(ys, float)
    nx, ny = len(xs), len(ys)
    i0, j0 = int(np.argmin(np.abs(xs))), int(np.argmin(np.abs(ys - 1.0)))
    node = lambda i, j: i * ny + j  # noqa: E731
    cells = [[node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1)]
             for i in range(nx - 1) for j in range(ny - 1) if i >= i0 or j >= j0]
    used = np.unique(cells)
    index = np.full(nx * ny, -1)
    index[used] = np.arange(len(used))
    sides = step_sides(node, nx, ny, i0, j0)
    x, y = np.meshgrid(xs, ys, indexing="ij")
    nodes = np.column_stack([x.ravel(), y.ravel()])[used]
    return Mesh.from_arrays(nodes, index[np.array(cells)], "quad4",
                            {k: ("line2", index[np.array(v)]) for k, v in sides.items()})
