"""The default iterative solve of elasticity (smoothed-aggregation multigrid on
the rigid-body modes) and the record of which solver ran and why."""

import json
import os
import re
import subprocess
import sys

import numpy as np
import pytest

from qorvane import Conduction, Elasticity, Mesh

from ._support import ROOT, run_script

E, NU = 210e9, 0.3


def _cantilever(n, method, **kw):
    """Clamped hex8 bar of 5 x 1 x 1 with n cells across, tip traction."""
    mesh = Mesh.cuboid(5.0, 1.0, 1.0, 5 * n, n, n)
    el = Elasticity(mesh, E, NU).clamp("left").traction("right", [0.0, -1e6, 0.0])
    return el.solver(method=method, **kw).solve()


def test_iterations_do_not_grow_with_the_mesh():
    # 3.9k, 12k and 28k unknowns: SSOR took 2.5x more iterations over this range
    its = [_cantilever(n, "iterative", rtol=1e-8).iterations for n in (4, 6, 8)]
    assert max(its) <= 20, its
    assert its[-1] <= its[0] + 4, its


@pytest.mark.parametrize("make, most", [
    # a 60 x 60 x 1 plate of aspect 100 (22k unknowns): 20 iterations with a
    # narrower damping of the prolongator and a wider smoothing interval
    (lambda: Elasticity(Mesh.cuboid(10.0, 10.0, 0.1, 60, 60, 1), E, NU).clamp("left")
     .traction("right", [0.0, -1e6, 0.0]), 17),
    # conduction in a 24^3 cube: 13 with them
    (lambda: Conduction(Mesh.cuboid(1.0, 1.0, 1.0, 24, 24, 24), 1.0).fix("left", 0.0).source(1.0), 10),
])
def test_multigrid_iterations_on_a_thin_plate_and_a_cube(make, most):
    r = make().solver(method="iterative", rtol=1e-8).solve()
    assert 0 < r.iterations <= most


@pytest.mark.parametrize("dim", [2, 3])
def test_iterative_answer_equals_the_direct_one(dim):
    if dim == 3:
        mesh = Mesh.cuboid(4.0, 1.0, 1.0, 16, 4, 4)
        load = [0.0, -1e6, 0.0]
    else:
        mesh = Mesh.rectangle(4.0, 1.0, 64, 16)
        load = [0.0, -1e6]
    runs = {}
    for method in ("direct", "iterative"):
        el = Elasticity(mesh, E, NU).clamp("left").traction("right", load)
        runs[method] = el.solver(method=method).solve()
    it, di = runs["iterative"], runs["direct"]
    assert it.preconditioner == "smoothed-aggregation multigrid"
    assert 0 < it.iterations <= 40
    assert np.abs(it.u - di.u).max() <= 1e-9 * np.abs(di.u).max()
    assert np.abs(it.stress - di.stress).max() <= 1e-7 * np.abs(di.stress).max()


def test_partly_fixed_nodes_and_a_rolling_support():
    # A node fixed in one direction only keeps its other unknowns coupled.
    mesh = Mesh.cuboid(3.0, 1.0, 1.0, 12, 4, 4)
    runs = {}
    for method in ("direct", "iterative"):
        el = (Elasticity(mesh, E, NU).fix("left", x=0.0).fix("bottom", y=0.0).fix([0], z=0.0)
              .traction("right", [1e6, 0.0, 0.0]))
        runs[method] = el.solver(method=method).solve()
    assert runs["iterative"].iterations > 0
    diff = np.abs(runs["iterative"].u - runs["direct"].u).max()
    assert diff <= 1e-9 * np.abs(runs["direct"].u).max()


SCRIPTS = {
    # 4.3k rows of hex8 elasticity: every multigrid loop splits over workers,
    # the stresses are summed from cells computed on the workers
    "elasticity": """
import json
from qorvane import Elasticity, Mesh
mesh = Mesh.cuboid(5.0, 1.0, 1.0, 30, 6, 6)
r = (Elasticity(mesh, 210e9, 0.3).clamp("left").traction("right", [0.0, -1e6, 0.0])
     .solver(method="iterative").solve())
print(json.dumps({"u": r.u.ravel().tolist(), "stress": r.stress.ravel().tolist(), "iterations": r.iterations,
                  "residual": r.residual}))
""",
    # 15.6k temperatures: cells assembled on the workers, a script source
    # called from them, the scalar multigrid's loops split
    "conduction": """
import json
from qorvane import Conduction, Mesh
mesh = Mesh.cuboid(1.0, 1.0, 1.0, 24, 24, 24)
r = (Conduction(mesh, 2.0).fix("left", 0.0).source(lambda x, y, z: 1.0 + x * y - z)
     .solver(method="iterative").solve())
print(json.dumps({"u": r.t.tolist(), "reactions": r.reactions.tolist(), "iterations": r.iterations}))
""",
}


@pytest.mark.parametrize("problem", sorted(SCRIPTS))
def test_worker_count_does_not_change_the_iterative_answer(problem):
    one = run_script(SCRIPTS[problem], 1)
    several = run_script(SCRIPTS[problem], 6)
    assert one["iterations"] == several["iterations"]
    assert one == several


@pytest.mark.parametrize("method, solver, reason", [
    ("auto", "direct", "below the measured crossover"),
    ("direct", "direct", 'the method is "direct"'),
    ("iterative", "iterative", 'the method is "iterative"'),
])
def test_the_result_says_which_solver_ran_and_why(method, solver, reason):
    r = _cantilever(4, method)  # 1.6k unknowns
    assert r.solver == solver
    assert reason in r.solver_reason
    assert r.preconditioner == ("smoothed-aggregation multigrid" if solver == "iterative" else "")
    json.dumps({"solver": r.solver, "reason": r.solver_reason})


def test_auto_above_the_factor_budget_runs_the_multigrid():
    r = _cantilever(4, "auto", direct_mb=0.01)
    assert r.solver == "iterative"
    assert r.preconditioner == "smoothed-aggregation multigrid"
    assert "more than direct_mb allows" in r.solver_reason


@pytest.mark.parametrize("n, amg_mb", [(4, 0.0), (3, None)])
def test_no_multigrid_budget_or_a_small_system_keeps_block_ssor(n, amg_mb):
    # 3: 768 unknowns, below the multigrid's smallest system
    r = _cantilever(n, "iterative", amg_mb=amg_mb)
    assert r.preconditioner == "block SSOR"


def test_scalar_problems_take_the_smoothed_aggregation_multigrid():
    mesh = Mesh.cuboid(1.0, 1.0, 1.0, 12, 12, 12)
    c = Conduction(mesh, 1.0).fix("left", 0.0).fix("right", 1.0)
    it = c.solver(method="iterative").solve()
    di = Conduction(mesh, 1.0).fix("left", 0.0).fix("right", 1.0).solver(method="direct").solve()
    assert it.preconditioner == "smoothed-aggregation multigrid"
    assert di.solver == "direct"
    assert np.abs(it.t - di.t).max() <= 1e-9


@pytest.mark.parametrize("make", [
    lambda: Mesh.cuboid(1.0, 1.0, 1.0, 21, 21, 21),  # 10k unknowns, 2.6e3 flops per stored entry
    lambda: Mesh.rectangle(1.0, 1.0, 60, 60),        # 2D: a few hundred flops per stored entry
    lambda: Mesh.cuboid(1.0, 1.0, 1.0, 12, 12, 12, element="tet10"),  # 16k unknowns, 3.6e3 flops per entry
])
def test_the_default_call_on_one_unknown_a_node_takes_the_multigrid_without_an_ordering(make):
    # The ordering alone takes longer than the multigrid solve: the reason gives
    # the guess at the factor ("about"), never the ordering's exact count.
    r = Conduction(make(), 1.0).fix("left", 0.0).source(1.0).solve()
    assert (r.solver, r.preconditioner) == ("iterative", "smoothed-aggregation multigrid"), r.solver_reason
    assert r.solver_reason.startswith("the factor would hold about "), r.solver_reason
    assert r.solver_reason.endswith("; with 1 unknown a node its ordering alone would take longer than the "
                                    "multigrid solve"), r.solver_reason


@pytest.mark.parametrize("length, cells, solver, reason", [
    (1.0, (12, 12, 12), "direct", "below the measured crossover"),     # 6.6k unknowns: 5.9e8 flops of factor
    (1.0, (16, 16, 16), "iterative", "above the measured crossover"),  # 15k unknowns: 3.3e3 flops per stored entry
    (6.6667, (80, 12, 12), "iterative", "above the measured crossover"),  # 41k unknowns: 4.1e3 flops per entry
    (1.0, (20, 20, 20), "iterative", "above the measured crossover"),  # 28k unknowns: 6.2e3 flops per entry
    (1.0, (24, 24, 24), "iterative", "above the measured crossover"),  # 47k unknowns: 4.5e10 flops
])
def test_auto_follows_the_measured_crossover(length, cells, solver, reason):
    mesh = Mesh.cuboid(length, 1.0, 1.0, *cells)
    el = Elasticity(mesh, E, NU).clamp("left").traction("right", [0.0, -1e6, 0.0])
    r = el.solve()
    assert (r.solver, reason in r.solver_reason) == (solver, True), r.solver_reason
    ref = Elasticity(mesh, E, NU).clamp("left").traction("right", [0.0, -1e6, 0.0]).solver(method="direct").solve()
    assert np.abs(r.u - ref.u).max() <= 1e-9 * np.abs(ref.u).max()


@pytest.mark.parametrize("make, solver, guessed", [
    (lambda: Mesh.cuboid(1.0, 1.0, 1.0, 24, 24, 24), "iterative", True),   # 47k unknowns, no ordering made
    (lambda: Mesh.rectangle(1.0, 1.0, 150, 150), "direct", False),         # 2D: the ordering decides
])
def test_auto_decides_from_the_factor_guess_where_it_is_clear(make, solver, guessed):
    mesh = make()
    el = Elasticity(mesh, E, NU, **({} if mesh.dim == 3 else {"model": "plane_stress"})).clamp("left")
    r = el.traction("right", [0.0, -1e6, 0.0][:mesh.dim]).solve()
    assert r.solver == solver
    assert r.solver_reason.startswith("the factor would hold about ") == guessed, r.solver_reason


def _tet10_part(shape, folder):
    """A tet10 part: a 5 x 1 x 1 cantilever or an L bracket with a hole meshed
    by Gmsh, or a structured unit cube ("box", 12^3 cubes of six cells)."""
    if shape == "box":
        return None
    from qorvane.geometry import Geometry
    g = Geometry(3)
    if shape == "cantilever":
        g.box(0, 0, 0, 5, 1, 1)
        size, right = 0.2, 5
    else:
        s = g.fuse(g.box(0, 0, 0, 2, 1, 0.2), g.box(0, 0, 0, 0.2, 1, 1.5))
        g.cut(s, g.cylinder((1.3, 0.5, -0.1), (0, 0, 0.4), 0.2))
        size, right = 0.1, 2
    g.name_boundary("left", x=0)
    g.name_boundary("right", x=right)
    g.mesh(size, element="tet10", keep=str(folder))
    return os.path.join(str(folder), "geometry.msh")


GUESS_LINE = re.compile(r"factor guess \(([0-9.e+]+) entries \(([0-9.e+]+) flops\)\)")
COUNT_LINE = re.compile(r"ordering and symbolic factorisation \(([0-9]+) entries\)")
COUNT_FLOPS = re.compile(r"the factor would hold [0-9]+ entries \(([0-9.e+]+) flops\)")


# 17k, 25k and 45k unknowns; the structured box's guess stays as it was
# (about 0.9 of the entries and 0.8 of the flops).
@pytest.mark.parametrize("shape, within", [("cantilever", 0.1), ("bracket", 0.1), ("box", 0.25)])
def test_factor_guess_follows_the_ordering_on_tet10_parts(shape, within, tmp_path):
    msh = _tet10_part(shape, tmp_path)
    mesh = f"Mesh.read({msh!r})" if msh else 'Mesh.cuboid(1.0, 1.0, 1.0, 12, 12, 12, element="tet10")'
    script = f"""
import json
from qorvane import Elasticity, Mesh
r = Elasticity({mesh}, 210e9, 0.3).clamp("left").traction("right", [0.0, -1e6, 0.0]).solve()
print(json.dumps({{"reason": r.solver_reason}}))
"""
    env = dict(os.environ, QORVANE_THREADS="2", QORVANE_TIMING="1", PYTHONPATH=ROOT)
    proc = subprocess.run([sys.executable, "-c", script], env=env, cwd=ROOT, capture_output=True, text=True)
    assert proc.returncode == 0, proc.stderr
    guess, count = GUESS_LINE.search(proc.stderr), COUNT_LINE.search(proc.stderr)
    assert guess and count, proc.stderr
    assert float(guess.group(1)) == pytest.approx(float(count.group(1)), rel=within)
    flops = COUNT_FLOPS.search(json.loads(proc.stdout.splitlines()[-1])["reason"])
    assert flops, proc.stdout
    assert float(guess.group(2)) == pytest.approx(float(flops.group(1)), rel=within)


@pytest.fixture(scope="module")
def eigen_direct():
    """Frequencies and load factors of the compressed bar below, factorised."""
    el = _compressed_bar("direct")
    return el.modal(2, 7850.0).frequencies, el.buckling(1).load_factors


def _compressed_bar(method, **kw):
    mesh = Mesh.cuboid(5.0, 1.0, 1.0, 20, 4, 4)
    el = Elasticity(mesh, E, NU).clamp("left").traction("right", [-1e6, 0.0, 0.0])
    return el.solver(method=method, **kw)


@pytest.mark.parametrize("method, kw, solver, reason", [
    ("auto", {}, "direct", "fits in memory: one factorisation serves every solve"),
    ("direct", {}, "direct", 'the method is "direct"'),
    ("iterative", {}, "iterative", 'the method is "iterative"'),
    ("auto", {"direct_mb": 0.01}, "iterative", "more than direct_mb allows"),
])
def test_modal_and_buckling_say_which_solver_ran_and_why(eigen_direct, method, kw, solver, reason):
    el = _compressed_bar(method, **kw)
    modal, buckling = el.modal(2, 7850.0), el.buckling(1)
    for r in (modal, buckling):
        assert (r.solver, r.converged) == (solver, True)
        assert reason in r.solver_reason
        assert r.preconditioner == ("smoothed-aggregation multigrid" if solver == "iterative" else "")
    # The reference state solved on the eigen solve's own solver, iterative or factored.
    frequencies, factors = eigen_direct
    np.testing.assert_allclose(modal.frequencies, frequencies, rtol=1e-8)
    np.testing.assert_allclose(buckling.load_factors, factors, rtol=1e-8)


@pytest.mark.parametrize("make, model, modes", [
    (lambda: Mesh.cuboid(6.0, 1.0, 1.0, 36, 6, 6), {}, 8),                          # 4.4k unknowns, pairs of equal modes
    (lambda: Mesh.rectangle(10.0, 1.0, 100, 10), {"model": "plane_stress"}, 5),   # 2D: two unknowns a node
])
def test_eigen_solves_without_a_factor_run_lobpcg_on_the_multigrid(make, model, modes):
    mesh = make()
    load = [-1e6, 0.0, 0.0][:mesh.dim]

    def run(method):
        el = Elasticity(mesh, E, NU, **model).clamp("left").traction("right", load).solver(method=method)
        return el.modal(modes, 7850.0), el.buckling(2)

    (modal, buckling), (modal_ref, buckling_ref) = run("iterative"), run("direct")
    for r in (modal, buckling):
        assert (r.solver, r.converged) == ("iterative", True)
        assert "LOBPCG" in r.solver_reason, r.solver_reason
    assert "LOBPCG" not in modal_ref.solver_reason
    np.testing.assert_allclose(modal.frequencies, modal_ref.frequencies, rtol=1e-8)
    np.testing.assert_allclose(buckling.load_factors, buckling_ref.load_factors, rtol=1e-8)
    # Each mode is one of the factor's, to the sign, and vanishes where clamped.
    fixed = np.isclose(mesh.nodes[:, 0], 0.0)
    for got, want, f in zip(modal.shapes, modal_ref.shapes, modal.frequencies):
        assert np.abs(got[fixed]).max() == 0.0
        if np.sum(np.isclose(modal.frequencies, f, rtol=1e-6)) == 1:
            s = np.sign(np.vdot(got, want))
            assert np.abs(s * got - want).max() <= 1e-4 * np.abs(want).max()


def test_many_modes_on_a_factor_run_lobpcg_and_keep_the_first_ones():
    mesh = Mesh.cuboid(6.0, 1.0, 1.0, 24, 4, 4)
    el = Elasticity(mesh, E, NU).clamp("left").solver(method="direct")
    few, many = el.modal(10, 7850.0), el.modal(32, 7850.0)
    assert "LOBPCG" not in few.solver_reason
    assert "LOBPCG on the factor" in many.solver_reason, many.solver_reason
    assert many.converged and len(many.frequencies) == 32
    np.testing.assert_allclose(many.frequencies[:10], few.frequencies, rtol=1e-8)
    assert np.all(np.diff(many.frequencies) >= 0.0)
