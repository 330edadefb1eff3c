"""Ctrl+C stops long library computations within about a second and leaves the model
usable; the interpreter lock stays released while they run."""
import _thread
import sys
import threading
import time

import numpy as np
import pytest

from qorvane import fatigue
from qorvane.flows import CompressibleFlow
from qorvane.model import Conduction, Elasticity, Flow, Mesh
from qorvane.structure import BeamSection, Structure


def model():
    m = Mesh.rectangle(1.0, 1.0, 4, 4)
    e = Elasticity(m, E=200.0, nu=0.3, model="plane_strain", density=1.0)
    return e.fix("left", x=0.0, y=0.0).traction("right", (0.5, 0.0))


# Long enough to outlast the interrupt, and the transient runs' histories small enough
# (about 800 MB for 1e8 steps) for the memory a loaded machine has free.
RUNS = {
    "transient": lambda e: e.transient(1e-3, 10 ** 8),
    # the load function runs the handler itself: its KeyboardInterrupt must stop the run too
    "transient with a load function": lambda e: e.transient(1e-3, 10 ** 8, load=lambda t: 1.0),
    "plastic": lambda e: e.plastic(1.0, [0.5, 0.6] * 200000, hardening=20.0),
    "creep": lambda e: e.creep(1e-6, 3.0, [float(t) for t in range(1, 400001)]),
    "large_deformation": lambda e: e.large_deformation([0.5, 0.6] * 200000),
}


pytestmark = pytest.mark.usefixtures("python_sigint_handler")


def _main_thread_place():
    """Where the main thread stands: its innermost frame and instruction."""
    frame = sys._current_frames().get(threading.main_thread().ident)
    return None if frame is None else (frame.f_code, frame.f_lineno, frame.f_lasti)


def _interrupted_where_it_stands(run):
    """Runs run() while another Python thread watches the main thread, and asks
    for Ctrl+C there once it has seen the main thread in the same place ten times
    running (so standing in one library call with the interpreter lock released);
    the run must end with KeyboardInterrupt. Returns the seconds from the ask to
    the end of the run."""
    seen_still = []
    stop = threading.Event()

    def other_thread():
        last, still = None, 0
        while not stop.is_set():
            place = _main_thread_place()
            still = still + 1 if place == last else 0
            last = place
            if still == 10:
                seen_still.append(time.monotonic())
                _thread.interrupt_main()
            time.sleep(0.01)

    ticker = threading.Thread(target=other_thread)
    ticker.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run()
    finally:
        stop.set()
        ticker.join()
    ended = time.monotonic()
    assert seen_still, "the interrupt came from elsewhere than the other thread"
    return ended - seen_still[0]


@pytest.mark.parametrize("name", RUNS)
def test_ctrl_c_stops_a_long_computation(name):
    """Another Python thread keeps running while the main thread stands in one
    library call (the interpreter lock is released), and Ctrl+C given there ends it.
    The other thread asks for the interrupt once it has seen the main thread in
    the same place ten times running, so a loaded machine only makes it later and
    the interrupt never lands in the Python that prepares the run."""
    e = model()
    _interrupted_where_it_stands(lambda: RUNS[name](e))
    assert e.solve().u.shape == (25, 2)  # the model is usable again


def _nearly_incompressible_beam():
    # nu near 1/2 and no multigrid: conjugate gradients take minutes to the tolerance
    # (a tolerance beyond reach instead stalled within a second on a small cube)
    e = Elasticity(Mesh.cuboid(10.0, 1.0, 1.0, 60, 6, 6), E=200.0, nu=0.49999)
    e.fix("left", x=0.0, y=0.0, z=0.0).traction("right", (0.0, 0.5, 0.0))
    return e.solver(method="iterative", rtol=1e-15, max_iter=10 ** 9, amg_mb=1e-3)


def _solves_again(problem):
    return problem.solver(rtol=1e-8, max_iter=10000).solve().converged


def _pressed_block():
    e = Elasticity(Mesh.rectangle(2.0, 1.0, 40, 20), 1000.0, 0.25, model="plane_stress")
    return e.fix("top", x=0.0, y=0.0).traction("bottom", (0.0, -1.0))


def _stacked_blocks():
    low, up = Mesh.rectangle(2.0, 1.0, 8, 4), Mesh.rectangle(2.0, 0.5, 6, 3)
    sets = {s: next(iter(up.facets(s).items())) for s in up.facet_set_names}
    up = Mesh.from_arrays(up.nodes[:, :2] + [0.0, 1.0], up.cells, up.element, sets)
    e = Elasticity(Mesh.combine({"low": low, "up": up}), 1000.0, 0.3, model="plane_stress")
    e.fix("low.bottom", x=0.0, y=0.0).traction("up.top", (0.0, -5.0))
    return e.add_contact("up.bottom", "low.top", 0.3)


def _frame():
    s = Structure()
    ids = s.beam_line((0.0, 0.0, 0.0), (10.0, 0.0, 0.0), 400, BeamSection.rectangle(0.1, 0.05), E=2e11,
                      density=7800.0)
    return s.fix(ids[0]).load(ids[-1], (0.0, 0.0, -1e3))


def _pinned_frame():
    """1,503 free unknowns beside three free turns: 800 modes of it come densely
    (minutes uninterrupted, about 150 MB)."""
    s = Structure()
    ids = s.beam_line((0.0, 0.0, 0.0), (10.0, 0.0, 0.0), 250, BeamSection.rectangle(0.1, 0.05), E=2e11,
                      density=7800.0)
    return s.fix(ids[0], "pinned")


def _cavity():
    return Flow(Mesh.rectangle(1.0, 1.0, 16, 16), 1.0, 0.01).wall("top", velocity=[1, 0])


# Strain-life points of a plane stress: some 140 processor seconds uninterrupted
STRESS_ROWS = np.tile([[300e6, -100e6, 0.0, 0.0, 0.0, 50e6]], (1_000_000, 1))
STEEL = {"E": 210e9, "Su": 600e6, "Sy": 350e6, "sf": 900e6, "b": -0.087, "ef": 0.59, "c": -0.58,
         "Kp": 990e6, "np": 0.15, "Se": 300e6}

# (make, run, a run again that gives something true) for the other long computations
OTHER_RUNS = {
    "iterative static solve": (_nearly_incompressible_beam, lambda e: e.solve(),
                               lambda e: e.solver(method="direct").solve().converged),
    # seconds of factorisation (the iterative solve of any cube here takes less than a second)
    "conduction": (
        lambda: Conduction(Mesh.cuboid(1.0, 1.0, 1.0, 40, 40, 40), 45.0).fix("left", 100.0)
        .fix("right", 20.0).solver(method="direct"),
        lambda c: c.solve(), lambda c: _solves_again(c.solver(method="iterative"))),
    # a gap tolerance no augmentation reaches
    "rigid plane contact": (
        _pressed_block,
        lambda e: e.contact("bottom", (0.0, -1e-9), (0.0, 1.0), penalty=1e-6, tol=1e-300,
                            max_augmentations=10 ** 6),
        lambda e: e.contact("bottom", (0.0, 0.0), (0.0, 1.0)).total_force() > 0.0),
    "body contact": (_stacked_blocks, lambda e: e.solve_contact(steps=10 ** 6),
                     lambda e: e.solve_contact(steps=1).converged),
    "frame modes": (_frame, lambda s: s.modal(1000), lambda s: s.solve().max_displacement > 0.0),
    "frame modes beside free turns": (_pinned_frame, lambda s: s.modal(800),
                                      lambda s: len(s.modal(6).frequency_hz) == 6),
    # a million steps keep some 130 MB of records (10^8 were refused on a machine with
    # less than 13 GB free)
    "flow advance": (_cavity, lambda f: f.advance(1e-3, 10 ** 6), lambda f: f.advance(1e-3, 1)["unconverged_steps"] == 0),
    "compressible steady solve": (
        lambda: CompressibleFlow(Mesh.rectangle(1.0, 1.0, 40, 40)).initial(p=1e5, T=300.0, velocity=(10.0, 0, 0)),
        lambda g: g.solve(tol=1e-300, max_iter=10 ** 8), lambda g: g.solve(max_iter=2) is not None),
    # the binding ran the points with the Ctrl+C handler unpolled
    "fatigue of many points": (lambda: None, lambda _: fatigue.life(STRESS_ROWS, STEEL, approach="strain"),
                               lambda _: len(fatigue.life(STRESS_ROWS[:10], STEEL, approach="strain").life) == 10),
}


@pytest.mark.parametrize("name", OTHER_RUNS)
def test_ctrl_c_stops_the_other_long_computations_and_they_run_again(name):
    make, run, again = OTHER_RUNS[name]
    thing = make()
    # far beyond the 0.2 s between the library's polls, far below each run uninterrupted
    assert _interrupted_where_it_stands(lambda: run(thing)) < 3.0
    assert again(thing)


def direct_cube(n):
    e = Elasticity(Mesh.cuboid(1.0, 1.0, 1.0, n, n, n), E=200.0, nu=0.3)
    e.fix("left", x=0.0, y=0.0, z=0.0).traction("right", (0.5, 0.0, 0.0))
    return e.solver(method="direct")


@pytest.fixture
def direct_seconds():
    """How long an uninterrupted direct solve of the cube takes here, just before
    the test (the machine's load then is the test's): seconds and the processor
    seconds of all the threads."""
    e = direct_cube(28)
    started, cpu = time.monotonic(), time.process_time()
    e.solve()
    return time.monotonic() - started, time.process_time() - cpu


# A share of the uninterrupted solve's time: a tenth lands in the assembly or
# the ordering, a half in the numeric factorisation, on any worker count and
# machine (a fixed delay outlasted the whole solve on many cores).
@pytest.mark.parametrize("share", [0.1, 0.5])
def test_ctrl_c_stops_a_direct_solve_and_the_model_solves_again(share, direct_seconds):
    seconds, cpu_seconds = direct_seconds
    # A solve that ends before the timer, or is stopped only near its end (the machine
    # less busy than when it was timed), is tried again with the timer at half the delay.
    seen = []
    for attempt in range(3):
        e = direct_cube(28)
        timer = threading.Timer(share * seconds / 2 ** attempt, _thread.interrupt_main)
        cpu = time.process_time()
        timer.start()
        try:
            e.solve()
        except KeyboardInterrupt:
            pass
        else:
            seen.append("not stopped")
            continue
        finally:
            timer.cancel()
        spent = time.process_time() - cpu
        cpu = time.process_time()
        assert e.solve().iterations == 0  # factorised again
        # stopped part way: a machine busier now than when it was timed does less by then.
        # The whole solve is timed before and after, as the load of the test's neighbours
        # may change meanwhile (workers that wait for a core spend processor time too).
        whole = max(cpu_seconds, time.process_time() - cpu)
        if spent < (share + 0.4) * whole:
            break
        seen.append(f"stopped after {spent:.2f} s of a whole {whole:.2f} s")
    else:
        pytest.fail("Ctrl+C did not stop the direct solve part way in three tries: "
                    + "; ".join(seen))


def many_modes_plate():
    """A plate of 2,964 free unknowns: 400 modes of it come densely (minutes of
    work uninterrupted, about 150 MB)."""
    e = Elasticity(Mesh.rectangle(1.0, 1.0, 38, 38), E=200.0, nu=0.3, model="plane_strain", density=1.0)
    return e.fix("left", x=0.0, y=0.0).traction("right", (-0.5, 0.0))


@pytest.mark.parametrize("run", [lambda e: e.modal(400), lambda e: e.buckling(400)],
                         ids=["modal", "buckling"])
def test_ctrl_c_stops_the_dense_pairs_of_many_modes_and_the_model_solves_again(run):
    e = many_modes_plate()
    timer = threading.Timer(0.3, _thread.interrupt_main)
    started = time.monotonic()
    timer.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            run(e)
    finally:
        timer.cancel()
    # far beyond the 0.2 s between the library's polls, far below the whole run
    assert time.monotonic() - started < 10.0
    assert len(e.modal(4).frequencies) == 4
