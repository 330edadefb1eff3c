"""A direct solve that does not fit in memory: refused with a sentence naming both
figures, or, under the automatic choice, solved iteratively with a note saying so.
A structured mesh that does not fit is refused before it takes the memory. The
address-space limit runs in a child process."""
import os
import re
import subprocess
import sys

import pytest

from qorvane.hostreport import NOT_ENOUGH_MEMORY

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

CHILD = r"""
import resource, sys
from qorvane.model import Elasticity, Mesh
# a plate whose factor is below the crossover, so that auto would factorise
e = Elasticity(Mesh.cuboid(4.0, 4.0, 0.4, 40, 40, 4), E=200.0, nu=0.3)
e.fix("left", x=0.0, y=0.0, z=0.0).traction("right", (0.5, 0.0, 0.0))
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
# about 110 MB for the factorisation against some 50 MB left after the assembly
resource.setrlimit(resource.RLIMIT_AS, (used + 120_000_000, resource.RLIM_INFINITY))
try:
    e.solver(method="direct").solve()
    print("direct: solved")
except MemoryError as x:
    print("direct: MemoryError:", x)
d = e._p.set_solver("auto") or e._p.solve()
print("auto:", d["iterations"], d["converged"], d.get("note"))
"""


def run_child():
    # One malloc arena: per-thread arenas reserve 64 MB of address space each.
    # Four workers whatever the machine: the figures above are for them.
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, QORVANE_THREADS="4")
    return subprocess.run([sys.executable, "-c", CHILD], capture_output=True, text=True, env=env,
                          timeout=120)


def test_a_direct_solve_beyond_the_memory_is_refused_and_auto_goes_iterative():
    out = run_child()
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    assert re.fullmatch(r"direct: MemoryError: the direct factorisation needs about \d+ MB but only \d+ MB "
                        r"of memory are available \(use the iterative method, a coarser mesh or free memory\)",
                        lines[0]), lines
    assert re.fullmatch(r"auto: [1-9]\d* True the direct factor needs about \d+ MB but only \d+ MB of memory "
                        r"are available: solved iteratively", lines[1]), lines
    assert "worker" not in out.stderr


SWEEP = r"""
import resource
from qorvane.model import Elasticity, Mesh
e = Elasticity(Mesh.cuboid(1.0, 1.0, 1.0, 16, 16, 16), E=200.0, nu=0.3)
e.fix("left", x=0.0, y=0.0, z=0.0).traction("right", (0.5, 0.0, 0.0)).solver(method="direct")
e.solve()
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
# from too little address space for the factor to room for its eight workers
for k in range(12):
    resource.setrlimit(resource.RLIMIT_AS, (used + k * 40_000_000, resource.RLIM_INFINITY))
    try:
        print("solved", e.solve().iterations, flush=True)
    except MemoryError as x:
        print("MemoryError:", x, flush=True)
"""


def test_a_forced_direct_solve_under_an_address_space_limit_solves_or_refuses_with_a_sentence():
    # Per-thread malloc arenas stay: the estimate must hold for the threads the
    # factorisation starts, and a thread that cannot start must not abort.
    env = dict(os.environ, PYTHONPATH=ROOT, QORVANE_THREADS="8", QORVANE_TIMING="1")
    out = subprocess.run([sys.executable, "-c", SWEEP], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    lines = out.stdout.splitlines()
    refused = [x for x in lines if x.startswith("MemoryError")]
    assert lines == refused + ["solved 0"] * (len(lines) - len(refused)), lines
    assert 0 < len(refused) < len(lines)
    for line in refused:
        assert re.fullmatch(r"MemoryError: the direct factorisation needs about \d+ MB but only \d+ MB of memory "
                            r"are available \(use the iterative method, a coarser mesh or free memory\)", line), line
    threads = [int(t) for t in re.findall(r"numeric factorisation \(\S+ flops, (\d+) threads\)", out.stderr)]
    assert threads[0] == 8 and min(threads[1:]) < 8, threads  # fewer workers where they do not fit


GRID = r"""
import resource, sys
from qorvane.model import Mesh
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 400_000_000, resource.RLIM_INFINITY))
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    getattr(Mesh, sys.argv[1])(*[float(a) if "." in a else int(a) if a.isdigit() else a for a in sys.argv[2:]])
    print("built")
except MemoryError as x:
    print("MemoryError:", x)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("args", [
    ["rectangle", "1.0", "1.0", "3000", "3000", "quad4"],   # about 860 MB
    ["rectangle", "1.0", "1.0", "2000", "2000", "tri6"],    # about 980 MB
    ["cuboid", "1.0", "1.0", "1.0", "100", "100", "60", "tet10"],  # about 750 MB
])
def test_a_structured_mesh_beyond_the_memory_left_is_refused_before_it_takes_the_memory(args):
    # Built cell by cell, such a grid took the memory up to the limit (the
    # whole machine without one) before it failed.
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1")
    out = subprocess.run([sys.executable, "-c", GRID, *args], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, grown_mb = out.stdout.splitlines()
    assert refusal == "MemoryError: " + NOT_ENOUGH_MEMORY
    assert int(grown_mb) < 20


RECORDS = r"""
import resource, time
from qorvane.model import Elasticity, Mesh
e = Elasticity(Mesh.rectangle(1.0, 1.0, 40, 40), E=200.0, nu=0.3, density=1.0)
e.fix("left", x=0.0, y=0.0).traction("right", (0.5, 0.0))
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 300_000_000, resource.RLIM_INFINITY))
start = time.process_time()
try:
    e.transient(1e-4, 20000, snapshots=20000)
    print("ran")
except MemoryError as x:
    print("MemoryError:", x)
print(time.process_time() - start < 2.0)
"""


def test_a_transient_run_whose_snapshots_would_not_fit_is_refused_before_its_first_step():
    # 20,001 frames of 3,362 values: 540 MB, kept step by step until the memory ran out
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", QORVANE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", RECORDS], capture_output=True, text=True, env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, quick = out.stdout.splitlines()
    assert re.fullmatch(r"MemoryError: the transient run keeps about 5\d\d MB of times, histories and snapshots but "
                        r"only \d+ MB of memory are available \(ask for fewer steps or snapshots, or free memory\)",
                        refusal), refusal
    assert quick == "True"


MANY_MODES = r"""
import resource
from qorvane.model import Elasticity, Mesh
e = Elasticity(Mesh.rectangle(1.0, 1.0, 38, 38), E=200.0, nu=0.3, model="plane_strain", density=1.0)
e.fix("left", x=0.0, y=0.0)
print(len(e.modal(4).frequencies), flush=True)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
# 400 modes of its 2,964 free unknowns come densely: about 150 MB of arrays
resource.setrlimit(resource.RLIMIT_AS, (used + 100_000_000, resource.RLIM_INFINITY))
try:
    e.modal(400)
    print("ran")
except MemoryError as x:
    print("MemoryError:", x)
print(len(e.modal(4).frequencies))
"""


def test_many_modes_whose_dense_arrays_would_not_fit_are_refused_with_a_sentence():
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", QORVANE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", MANY_MODES], capture_output=True, text=True, env=env, timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    before, refusal, after = out.stdout.splitlines()
    assert re.fullmatch(r"MemoryError: the 400 modes computed directly on the 2964 free unknowns need about 1\d\d MB "
                        r"but only \d+ MB of memory are available \(ask for fewer modes, use a coarser mesh or "
                        r"free memory\)", refusal), refusal
    assert before == after == "4"


HISTORIES = r"""
import resource, sys, time
from qorvane.model import Elasticity, Mesh
e = Elasticity(Mesh.rectangle(1.0, 1.0, 10, 10), E=200.0, nu=0.3, model="plane_strain")
e.fix("left", x=0.0, y=0.0).traction("right", (0.5, 0.0))
every = [(n, c) for n in range(121) for c in "xy"]
runs = {
    "plastic": lambda steps: e.plastic(1e9, [1.0] * steps, monitor=every),
    "creep": lambda steps: e.creep(1e-30, 3.0, [float(t) for t in range(1, steps + 1)], monitor=every),
    "large deformation": lambda steps: e.large_deformation([1e-3] * steps, monitor=every),
}
run = runs[sys.argv[1]]
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 300_000_000, resource.RLIM_INFINITY))
start = time.process_time()
try:
    run(40000)
    print("ran")
except MemoryError as x:
    print("MemoryError:", x)
print(time.process_time() - start < 2.0)
print(run(2).converged)
"""


@pytest.mark.parametrize("run", ["plastic", "creep", "large deformation"])
def test_a_nonlinear_run_whose_histories_would_not_fit_is_refused_before_its_first_step(run):
    # 40,000 steps of all 242 dofs monitored: some 940 MB of records and their Python
    # lists, which the steps made for a minute before the memory ran out
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", QORVANE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", HISTORIES, run], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, quick, again = out.stdout.splitlines()
    assert re.fullmatch(rf"MemoryError: the {run} run keeps about 9\d\d MB of steps and histories of the 242 "
                        r"monitored dofs but only \d+ MB of memory are available \(ask for fewer steps or "
                        r"monitored dofs, or free memory\)", refusal), refusal
    assert quick == "True"
    assert again == "True"  # the model runs again


DEFLATED = r"""
import resource, sys
from qorvane.model import Elasticity, Mesh
from qorvane.structure import BeamSection, Structure
if sys.argv[1] == "part":
    # held along x alone on its left edge: it can still move along y
    e = Elasticity(Mesh.rectangle(1.0, 1.0, 56, 56), E=200.0, nu=0.3, model="plane_strain", density=1.0)
    e.fix("left", x=0.0)
    modes = lambda n: e.modal(n).frequencies
else:
    # pinned at one end: the frame can still turn about it
    e = Structure()
    ids = e.beam_line((0.0, 0.0, 0.0), (10.0, 0.0, 0.0), 1000, BeamSection.rectangle(0.1, 0.05), E=2e11,
                      density=7800.0)
    e.fix(ids[0], "pinned")
    modes = lambda n: e.modal(n).frequency_hz
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 300_000_000, resource.RLIM_INFINITY))
try:
    modes(3300)
    print("ran")
except MemoryError as x:
    print("MemoryError:", x)
print(len(modes(6)))
"""


# the modes beside the free motions (one translation of the part, three turns of the frame)
@pytest.mark.parametrize("model, dense, free", [("part", 3299, 6441), ("frame", 3297, 6003)])
def test_many_modes_beside_free_motions_whose_dense_arrays_would_not_fit_are_refused_with_a_sentence(model, dense,
                                                                                                    free):
    # More than half as many modes as free unknowns beside the motions the supports leave
    # free come densely at any size: eight arrays of free x free, some 2.5 GB here, were
    # made until the memory ran out.
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", QORVANE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", DEFLATED, model], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, after = out.stdout.splitlines()
    assert re.fullmatch(rf"MemoryError: the {dense} modes computed directly on the {free} free unknowns need about "
                        r"2\d\d\d MB but only \d+ MB of memory are available \(ask for fewer modes, use a "
                        r"coarser mesh or free memory\)", refusal), refusal
    assert after == "6"


DENSE_DIRECT = r"""
import sys
from qorvane.model import Elasticity, Mesh
out = []
for method in ("direct", "iterative"):
    e = Elasticity(Mesh.rectangle(1.0, 1.0, 10, 10), E=200.0, nu=0.3, model="plane_strain", density=1.0)
    e.fix("left", x=0.0, **({"y": 0.0} if sys.argv[1] == "held" else {}))
    r = e.solver(method=method).modal(30)
    out.append((r.frequencies.tobytes(), r.solver))
    print(method, file=sys.stderr, flush=True)
print(out[0] == out[1], out[0][1])
"""


@pytest.mark.parametrize("support", ["held", "free along y"])
def test_many_modes_under_the_direct_setting_factorise_nothing(support):
    # 30 modes of some 230 free unknowns come densely; the direct setting factorised the
    # stiffness for them all the same (time, and memory that could refuse the run)
    env = dict(os.environ, PYTHONPATH=ROOT, QORVANE_TIMING="1")
    out = subprocess.run([sys.executable, "-c", DENSE_DIRECT, support], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["True", "direct"]
    direct_run = out.stderr.split("direct\n")[0]
    assert "dense eigenpairs" in direct_run
    assert "factorisation" not in direct_run, direct_run


FRAME_DENSE = r"""
import sys
from qorvane.structure import BeamSection, Structure
s = Structure()
ids = s.beam_line((0.0, 0.0, 0.0), (10.0, 0.0, 0.0), 40, BeamSection.rectangle(0.1, 0.05), E=2e11, density=7800.0)
s.fix(ids[0], *sys.argv[1:])
print(len(s.modal(150).frequency_hz))
"""


@pytest.mark.parametrize("support", [[], ["pinned"]], ids=["clamped", "pinned"])
def test_many_modes_of_a_frame_that_come_densely_factorise_nothing(support):
    # 150 modes of some 240 free unknowns come densely, beside the turns the pin leaves free
    # too; the stiffness was factorised for them all the same
    env = dict(os.environ, PYTHONPATH=ROOT, QORVANE_TIMING="1")
    out = subprocess.run([sys.executable, "-c", FRAME_DENSE, *support], capture_output=True, text=True, env=env,
                         timeout=120)
    assert out.returncode == 0, out.stderr[-2000:]
    assert out.stdout.split() == ["150"]
    assert "factorisation" not in out.stderr, out.stderr


FLOW_STEPS = r"""
import resource, sys, time
from qorvane.model import Flow, Mesh
f = Flow(Mesh.rectangle(1.0, 1.0, 2, 2), 1.0, 0.01).wall("top", velocity=[1, 0])
patches = sys.argv[1:]
f.advance(1e-3, 2, max_outer=1, monitor_forces=patches)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 300_000_000, resource.RLIM_INFINITY))
start = time.process_time()
try:
    f.advance(1e-3, 10 ** 7, max_outer=1, monitor_forces=patches)
    print("ran")
except MemoryError as x:
    print("MemoryError:", x)
print(time.process_time() - start < 2.0)
print(f.advance(1e-3, 2, max_outer=1, monitor_forces=patches)["unconverged_steps"] >= 0)
"""


# Some 10 microseconds a step on a small mesh: ten million steps ran for minutes, each
# keeping its residuals (and its forces), until the memory ran out.
@pytest.mark.parametrize("patches, mb", [([], r"6\d\d"), (["top"], r"3\d\d\d")])
def test_a_flow_run_whose_step_records_would_not_fit_is_refused_before_its_first_step(patches, mb):
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", QORVANE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", FLOW_STEPS, *patches], capture_output=True, text=True, env=env,
                         timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, quick, again = out.stdout.splitlines()
    assert re.fullmatch(rf"MemoryError: the flow run keeps about {mb} MB of residuals and patch forces but only "
                        r"\d+ MB of memory are available \(ask for fewer time steps or monitored patches, or free "
                        r"memory\)", refusal), refusal
    assert quick == "True"
    assert again == "True"


ITERATED = r"""
import resource, sys, time
from qorvane.model import Elasticity, Mesh
from qorvane.structure import BeamSection, Structure
what, n = sys.argv[1], int(sys.argv[2])
if what == "frame":
    # clamped at one end: 6,600 free unknowns
    e = Structure()
    ids = e.beam_line((0.0, 0.0, 0.0), (10.0, 0.0, 0.0), 1100, BeamSection.rectangle(0.1, 0.05), E=2e11,
                      density=7800.0)
    e.fix(ids[0])
    modes = lambda n: e.modal(n).frequency_hz
elif what == "free along y":
    # held along x alone on its left edge: 10,011 free unknowns beside the motion along y
    e = Elasticity(Mesh.rectangle(1.0, 1.0, 70, 70), E=200.0, nu=0.3, model="plane_strain", density=1.0)
    e.fix("left", x=0.0)
    modes = lambda n: e.modal(n).frequencies
else:
    # a plate held on its left edge: 6,384 free unknowns
    e = Elasticity(Mesh.rectangle(1.0, 1.0, 56, 56), E=200.0, nu=0.3, model="plane_strain", density=1.0)
    e.fix("left", x=0.0, y=0.0).traction("right", (-0.5, 0.0))
    if what == "iterative modal":
        e.solver(method="iterative")
    modes = (lambda n: e.buckling(n).load_factors) if what == "buckling" else (lambda n: e.modal(n).frequencies)
used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + 300_000_000, resource.RLIM_INFINITY))
start = time.process_time()
try:
    modes(n)
    print("ran")
except MemoryError as x:
    print("MemoryError:", x)
print(time.process_time() - start < 5.0)
print(len(modes(6)))
"""


# Beyond 6,000 free unknowns many modes come by iteration: its blocks of thousands of
# vectors were made until the memory ran out, and the generic sentence said so.
# (the modes beside a free motion are those asked for less the motion)
@pytest.mark.parametrize("what, asked, modes, free, mb", [
    ("modal", 3000, 3000, 6384, r"49\d\d"),  # LOBPCG on the factor
    ("buckling", 3000, 3000, 6384, r"49\d\d"),
    ("iterative modal", 3000, 3000, 6384, r"49\d\d"),  # LOBPCG on the multigrid
    ("modal", 4000, 4000, 6384, r"3\d\d\d"),  # the subspace iteration on the free unknowns
    ("frame", 3000, 3000, 6600, r"49\d\d"),
    ("free along y", 3000, 2999, 10011, r"6\d\d\d"),  # beside the free motion, deflated
])
def test_many_modes_by_iteration_whose_blocks_would_not_fit_are_refused_with_a_sentence(what, asked, modes, free,
                                                                                        mb):
    env = dict(os.environ, MALLOC_ARENA_MAX="1", PYTHONPATH=ROOT, OPENBLAS_NUM_THREADS="1", QORVANE_THREADS="2")
    out = subprocess.run([sys.executable, "-c", ITERATED, what, str(asked)], capture_output=True, text=True,
                         env=env, timeout=300)
    assert out.returncode == 0, out.stderr[-2000:]
    refusal, quick, after = out.stdout.splitlines()
    assert re.fullmatch(rf"MemoryError: the {modes} modes computed by iteration on the {free} free unknowns need "
                        rf"about {mb} MB but only \d+ MB of memory are available \(ask for fewer modes, use a "
                        r"coarser mesh or free memory\)", refusal), refusal
    assert quick == "True"
    assert after == "6"
