"""Elasticity computations and threads: script functions evaluated while the
library works on any number of worker threads, and other Python threads
running during a long computation."""

import json
import os
import subprocess
import sys
import textwrap
import threading

import pytest

from qorvane._core import Elasticity, Mesh

from ._support import ROOT, assert_other_threads_run, run_script

# Runs every analysis on a model whose loads and supports are script
# functions. With the bubble enrichment the element routines evaluate the body
# force on the library's worker threads, which must be able to take the
# interpreter lock while the calling thread waits for them.
SCRIPT = textwrap.dedent("""
    import json, struct, threading
    import qorvane._core as core

    seen = set()

    def body(x, y, z):
        seen.add(threading.get_ident())
        return (0.0, -1e3 * (1.0 + x), 0.0)

    m = core.Mesh.cuboid(2, 1, 1, 8, 4, 4)
    e = core.Elasticity(m, 210e9, 0.3)
    e.set_solver(bubble=True)
    for k in range(3):
        e.fix_set("left", k, lambda x, y, z: 0.0)
    e.body_force(body)
    e.traction("right", lambda x, y, z: (0.0, 0.0, -1e4 * y))

    def total(data):
        v = struct.unpack(f"<{len(data) // 8}d", data)
        return [sum(v), sum(abs(x) for x in v)]

    out = {}
    d = e.solve()
    out["solve"] = total(d["u"]) + total(d["reactions"])
    out["modal"] = e.modal(7800.0, 2)["omega"]
    out["transient"] = total(e.transient(7800.0, 1e-4, 4, load=lambda t: 1.0 + t)["u"])
    out["plastic"] = total(e.plastic(1e9, [0.5, 1.0])["u"])
    out["large_deformation"] = total(e.large_deformation([1.0])["u"])

    calls = []

    def failing(x, y, z):
        calls.append(1)
        raise (KeyError("first") if len(calls) == 1 else ZeroDivisionError("later"))

    e.body_force(failing)
    try:
        e.solve()
        out["raised"] = None
    except Exception as exc:
        out["raised"] = [type(exc).__name__, str(exc)]
    out["main_thread_only"] = seen == {threading.main_thread().ident}
    print(json.dumps(out))
""")


@pytest.fixture(scope="module")
def serial():
    return run_script(SCRIPT, 1)


@pytest.mark.parametrize("threads", [2, 8, 16])
def test_script_functions_work_with_any_worker_count(serial, threads):
    got = run_script(SCRIPT, threads)
    assert got["raised"] == serial["raised"] == ["KeyError", "'first'"]
    assert serial["main_thread_only"] is True
    # The workers did evaluate the body force: the case that needs the lock free.
    assert got["main_thread_only"] is False
    for key in ("solve", "modal", "transient", "plastic", "large_deformation"):
        assert got[key] == pytest.approx(serial[key], rel=1e-9, abs=1e-15), key


def test_other_threads_run_during_a_solve():
    m = Mesh.cuboid(1, 1, 1, 12, 12, 12)
    e = Elasticity(m, 1.0, 0.3)
    for k in range(3):
        e.fix_set("left", k, 0.0)
    e.traction("right", (0.0, 0.0, 1e-3))
    e.set_solver(method="iterative")
    e.solve()  # warm up the worker pool
    assert_other_threads_run(e.solve)


def test_a_setup_call_from_another_thread_during_a_solve_is_refused():
    e = Elasticity(Mesh.rectangle(1, 1, 2, 2), 1.0, 0.3)
    e.fix_set("left", 0, 0.0)
    e.fix_set("left", 1, 0.0)
    started, release = threading.Event(), threading.Event()
    outcome = []

    def slow_load(x, y, z):
        if not started.is_set():
            started.set()
            release.wait(10)
        return (0.0, 1.0)

    def other():
        started.wait(10)
        try:
            e.fix_set("right", 0, 0.0)
            outcome.append("changed")
        except RuntimeError as exc:
            outcome.append(str(exc))
        outcome.append(repr(e))  # reading is allowed
        release.set()

    e.traction("right", slow_load)
    t = threading.Thread(target=other)
    t.start()
    e.solve()
    t.join()
    assert outcome[0] == "Already borrowed"
    assert outcome[1].endswith("2 constraints, 1 tractions)")


AFFINITY = textwrap.dedent("""
    import os, sys
    os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:2])
    import qorvane._core as core
    e = core.Elasticity(core.Mesh.cuboid(1, 1, 1, 4, 4, 4), 1.0, 0.3)
    for k in range(3):
        e.fix_set("left", k, 0.0)
    e.traction("right", (0.0, 0.0, 1e-3))
    e.set_solver(method="direct")
    e.solve()
""")


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 3, reason="needs three processors")
@pytest.mark.parametrize("env, threads", [({}, 2), ({"QORVANE_THREADS": "5"}, 5)])
def test_the_worker_count_follows_the_affinity_mask_unless_set(env, threads):
    base = {k: v for k, v in os.environ.items() if k != "QORVANE_THREADS"}
    proc = subprocess.run([sys.executable, "-c", AFFINITY], env=dict(base, PYTHONPATH=ROOT, QORVANE_TIMING="1", **env),
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    assert f" flops, {threads} threads)" in proc.stderr, proc.stderr


# A part that can still move: its free motions and elastic modes, on the direct
# and on the multigrid path, must not depend on the worker count.
FREE_PART = textwrap.dedent("""
    import hashlib, json
    import qorvane._core as core

    m = core.Mesh.cuboid(10, 1, 1, 40, 4, 4, "hex8")
    out = {}
    for method in ("direct", "iterative"):
        e = core.Elasticity(m, 210e9, 0.3)
        e.fix_set("left", 0, 0.0)
        e.set_solver(method)
        d = e.modal(7800.0, 8)
        out[method] = [d["omega"], [hashlib.sha256(s).hexdigest() for s in d["shapes"]]]
    print(json.dumps(out))
""")


def test_modes_of_a_part_that_can_still_move_are_the_same_for_any_worker_count():
    serial = run_script(FREE_PART, 1)
    assert serial["direct"][0][:3] == [0.0, 0.0, 0.0]
    assert serial == run_script(FREE_PART, 8)


# The static solve of the solid kernels' cells (tet10, plain hex8, hex8 with
# incompatible modes, and tet10 with a temperature change, whose cells take
# the path with loads): the assembled matrix, and so the displacements and
# reactions, the same bytes at every worker count.
SOLID_CELLS = textwrap.dedent("""
    import hashlib, json
    import qorvane._core as core

    out = {}
    for element, modes, warm in (("tet10", False, False), ("hex8", False, False), ("hex8", True, False),
                                 ("tet10", False, True)):
        m = core.Mesh.cuboid(2, 1, 1, 6, 3, 3, element)
        e = core.Elasticity(m, 210e9, 0.3)
        e.set_solver("direct", incompatible_modes=modes)
        for k in range(3):
            e.fix_set("left", k, 0.0)
        e.traction("right", (0.0, -1e6, 2e5))
        if warm:
            e.set_temperature(1.2e-5, lambda x, y, z: 20.0 * x + 5.0 * y * z)
        d = e.solve()
        out[f"{element} {modes} {warm}"] = [hashlib.sha256(d[k]).hexdigest() for k in ("u", "reactions")]
    print(json.dumps(out))
""")


def test_solid_cells_solve_to_the_same_bytes_at_any_worker_count():
    serial = run_script(SOLID_CELLS, 1)
    for threads in (2, 3, 4, 8):
        assert run_script(SOLID_CELLS, threads) == serial, threads


# The lowest modes of a part with enough free dofs for the block Lanczos on the
# factor: frequencies and shapes the same bits on any worker count.
MODES_SCRIPT = textwrap.dedent("""
    import hashlib, json
    import qorvane._core as core

    m = core.Mesh.cuboid(4, 1, 1, 24, 6, 6, "tet10")
    e = core.Elasticity(m, 210e9, 0.3)
    for k in range(3):
        e.fix_set("left", k, 0.0)
    d = e.modal(7800.0, 10)
    print(json.dumps({"hz": d["frequency_hz"], "converged": d["converged"],
                      "shapes": hashlib.sha256(b"".join(d["shapes"])).hexdigest()}))
""")


def modes_on(threads):
    env = dict(os.environ, QORVANE_THREADS=str(threads), QORVANE_TIMING="", PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", MODES_SCRIPT], env=env, cwd=ROOT, capture_output=True,
                          text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    assert "block Lanczos (" in proc.stderr, proc.stderr
    return json.loads(proc.stdout)


@pytest.mark.parametrize("threads", [3, 8])
def test_the_lanczos_modes_are_the_same_bits_on_any_worker_count(threads):
    one = modes_on(1)
    assert one["converged"] is True and len(one["hz"]) == 10
    assert modes_on(threads) == one
