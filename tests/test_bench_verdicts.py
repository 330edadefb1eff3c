"""The benches' checks of two codes' answers before a ratio: a ratio only where both ran on the
same threads and reached the same answer."""

import functools
import math
import os
import sys

import numpy as np
import pytest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench"))

import bench_compressible  # noqa: E402
import bench_drawing  # noqa: E402
import bench_export  # noqa: E402
import bench_mesh_io  # noqa: E402
import bench_sketch  # noqa: E402
import bench_solver_core  # noqa: E402
import bench_static  # noqa: E402

U = np.array([[0.0, 0.0, -1.0], [0.0, 0.1, -2.0]])


@pytest.mark.parametrize("runs, t, ratio, failed, note", [
    ({1: (4.0, U), 4: (2.0, U)}, 4, "0.500", False, ""),
    # rounded up, so that a goal is never met by the rounding (1 / 1.999 = 0.50025)
    ({1: (4.0, U), 4: (1.999, U)}, 4, "0.501", False, ""),
    # every row without a ratio leaves its goal unchecked, which fails the bench:
    # no CalculiX run on this count: no ratio to its serial run
    ({1: (4.0, U)}, 4, "-", True, "not run on this count"),
    # its threaded answer is off, ours agrees with its serial run
    ({1: (4.0, U), 4: (2.0, U * 1.01)}, 4, "-", True, "is off"),
    # the answers differ
    ({1: (4.0, U * 1.01), 4: (2.0, U * 1.01)}, 4, "-", True, "differ"),
    ({1: (4.0, U * 1.01)}, 1, "-", True, "differ"),
    # slower on more threads than on fewer: a loaded machine
    ({1: (1.0, U), 4: (2.0, U)}, 4, "-", True, "slower"),
])
def test_static_ratio_only_on_the_same_threads_and_answer(runs, t, ratio, failed, note):
    _, got, _, differ, text = bench_static.verdict(1.0, U, runs, t, 1e-4)
    assert (got, differ) == (ratio, failed)
    assert note in text


def test_compressible_densities_matched_by_cell_centre():
    rng = np.random.default_rng(1)
    x, y = np.meshgrid((np.arange(4) + 0.5) / 4, (np.arange(3) + 0.5) / 3)
    rho = rng.random(12) + 0.5
    foam = (list(x.ravel()), list(rho), list(y.ravel()))
    order = rng.permutation(12)  # our cells in another order
    ours = np.column_stack([x.ravel(), rho, y.ravel()])[order]
    assert bench_compressible.density_difference(ours, foam) == 0.0
    ours[0, 1] += 0.3
    assert bench_compressible.density_difference(ours, foam) == pytest.approx(0.3 / rho.sum())
    # other cells are no answer to compare
    assert bench_compressible.density_difference(ours[1:], foam) == math.inf
    ours[0, 0] += 0.01
    assert bench_compressible.density_difference(ours, foam) == math.inf


def test_sketch_points_compared_over_the_extent():
    theirs = {"1": [0.0, 0.0], "2": [2.0, 0.0], "3": [2.0, 1.0]}
    assert bench_sketch.apart(dict(theirs), theirs) == 0.0
    assert bench_sketch.apart(dict(theirs, **{"3": [2.0, 1.002]}), theirs) == pytest.approx(1e-3)
    assert bench_sketch.apart({"1": [0.0, 0.0], "2": [2.0, 0.0]}, theirs) == math.inf
    # a point solved to a coordinate that is not a number, behind one that agrees
    assert bench_sketch.apart(dict(theirs, **{"3": [2.0, math.nan]}), theirs) == math.inf


def test_modal_rows_keep_each_codes_fastest_run_and_no_ratio_of_unlike_answers():
    import bench_modal

    def row(ccx_s, agree=True):
        return {"ccx_s": ccx_s, "diff": 1e-7 if agree else 1e-2, "ratio": 1.0 / ccx_s if agree else None,
                "note": "" if agree else "the answers differ by 1.0e-02: no ratio", "failed": not agree}
    f = [1.0, 2.0]
    rec, got, alike = bench_modal.fastest_pair([({"wall": 3.0, "freqs": f}, row(5.0)),
                                                ({"wall": 2.0, "freqs": f}, row(4.0))])
    assert (rec["wall"], got["ccx_s"], got["ratio"], alike) == (2.0, 4.0, 0.5, True)
    # one run of CalculiX with another answer: the row has no ratio, whatever the other runs gave
    _, got, _ = bench_modal.fastest_pair([({"wall": 2.0, "freqs": f}, row(4.0)),
                                          ({"wall": 2.0, "freqs": f}, row(3.0, agree=False))])
    assert got["ratio"] is None and got["failed"]
    # our runs must give the same bits every time
    assert not bench_modal.fastest_pair([({"wall": 2.0, "freqs": f}, None),
                                         ({"wall": 1.0, "freqs": [1.0, 2.5]}, None)])[2]


@pytest.mark.parametrize("theirs, ratio", [
    ([10.0, 20.0, 30.0], 0.5),
    # a later mode that is not a number: max() of the differences passed over it
    ([10.0, math.nan, 30.0], None),
    ([10.0, 20.0], None),
    ([10.0, 0.0, 30.0], None),
])
def test_modal_rows_compare_every_frequency(monkeypatch, theirs, ratio):
    import bench_modal
    monkeypatch.setattr(bench_modal, "ccx_frequencies", lambda folder, modes, heading, threads=1: (2.0, theirs))
    row = bench_modal.compare([10.0, 20.0, 30.0], "folder", 3, "E I G E N", 1, 1.0, 1e-6)
    assert row["ratio"] == ratio and row["failed"] == (ratio is None)
    # the part rows' comparison, over the modes asked for
    assert (bench_modal.apart([10.0, 20.0, 30.0], theirs, 3) <= 1e-6) == (ratio is not None)


def test_static_rows_run_both_codes_in_turn_and_keep_the_fastest(monkeypatch):
    order = []
    walls = iter([3.0, 1.5])

    def ccx_run(deck, t, tmp):
        order.append("ccx")
        return next(walls), U
    monkeypatch.setattr(bench_static, "ccx_run", ccx_run)
    ours = iter([{"wall": 2.0}, {"wall": 1.0}, {"wall": 1.2}])

    def run():
        order.append("ours")
        return next(ours)
    runs = {1: (5.0, U), 4: (2.0, U)}
    best = bench_static.in_turn(run, runs, "deck.inp", 4, "tmp", 3)
    # CalculiX's first run at the count came before the row
    assert order == ["ours", "ccx", "ours", "ccx", "ours"]
    assert best["wall"] == 1.0 and runs[4][0] == 1.5 and runs[1][0] == 5.0


def test_flow_profiles_and_fronts_with_a_value_that_is_not_a_number_agree_with_nothing():
    # max() of the point-by-point gaps passed over a NaN that was not first
    from bench import bench_flow
    profile = [0.0, 0.2, 0.4, 0.1]
    holed = [0.0, math.nan, 0.4, 0.1]
    assert bench_flow.profile_gap(profile, list(profile)) == 0.0
    assert bench_flow.profile_gap(holed, profile) == math.inf
    assert bench_flow.fronts_apart([1.4, 2.0, math.nan], [1.4, 2.0, 2.6]) == math.inf
    # a run whose last profile holds a NaN never settled in it (the old check: after one)
    assert bench_flow.settled([profile, holed, holed]) == 4
    assert bench_flow.drift([profile] * 10 + [holed]) == math.inf
    assert bench_flow.settled([profile, profile, profile]) == 1


@pytest.mark.parametrize("reference, theirs, near", [
    ([0.1, 0.2, 0.3], [0.1, 0.2, 0.3 + 3e-4], True),
    # a grid-converged profile holding a NaN: both codes inf from it, and "at least as near"
    ([0.1, math.nan, 0.3], [0.1, 0.2, 0.3 + 3e-4], False),
    ([], [0.1, 0.2, 0.3 + 3e-4], False),
    # simpleFoam's answer holding a NaN: ours "nearer" than an answer that is none
    ([0.1, 0.2, 0.3], [0.1, math.nan, 0.3], False),
])
def test_flow_grid_reference_that_is_no_profile_judges_no_answer(capsys, reference, theirs, near):
    from bench import bench_flow
    ours = [0.1, 0.2, 0.3 + 1e-5]
    assert bench_flow.equally_near(ours, theirs, (reference, 1e-5)) is near


def test_compressible_flow_densities_compared_over_what_changed():
    from bench import bench_flow
    initial = np.ones(6)
    foam = np.array([1.0, 1.0, 0.8, 0.6, 1.0, 1.0])  # the change: 0.6
    assert bench_flow.density_apart(foam.copy(), foam, initial) == 0.0
    ours = foam.copy()
    ours[3] += 0.06
    assert bench_flow.density_apart(ours, foam, initial) == pytest.approx(0.1)
    # nothing changed: no measure of one answer
    assert bench_flow.density_apart(initial, initial, initial) == math.inf


@pytest.mark.parametrize("cf, converged, met", [
    (0.00387, True, True),    # 5.8 % under Dean's
    (0.00450, True, True),    # 9.6 % over
    (0.00460, True, False),   # 12 % over
    (0.00360, True, False),   # 12 % under
    (0.00411, False, False),  # on Dean's, but the run stopped short of convergence
    (1.2e-4, True, False),    # a laminar friction coefficient
])
def test_channel_friction_checked_against_dean(monkeypatch, cf, converged, met):
    from bench import bench_flow
    monkeypatch.setattr(bench_flow, "MISSED", [])
    text = bench_flow.dean_check({"cf": cf, "dean": 0.073 * 1e5 ** -0.25, "iterations": 270,
                                  "converged": converged})
    assert (not bench_flow.MISSED) == met
    assert text.endswith("met)") and ("NOT met" in text) != met


FRONTS = [1.54, 2.63, 4.04]


@pytest.mark.parametrize("second_driver, missed", [
    (FRONTS, []),
    # a driver whose second run reads other fronts: no run of it is the answer
    ([1.54, 2.63, 4.05], ["dam break: the driver's runs differ"]),
])
def test_dambreak_runs_every_code_in_turn_and_keeps_the_fastest(monkeypatch, tmp_path, capsys,
                                                                second_driver, missed):
    import json
    import types
    from bench import bench_flow
    import _flow_call
    order = []
    drivers = iter([FRONTS, second_driver])

    def run(cmd, **kw):
        if "dambreak" in cmd:
            order.append("driver")
            return types.SimpleNamespace(stdout=json.dumps(
                {"T": 4.2, "seconds": 1.0, "steps": 772, "fronts_over_a": next(drivers)}))
        order.append("user")
        return types.SimpleNamespace(returncode=0, stderr="", stdout=json.dumps(
            {"steps": 786, "front_over_a": 5.0, "fronts_over_a": FRONTS}))
    foam_seconds = iter([9.0, 40.0, 7.0, 50.0])

    def interfoam(nx, ny, t_end, max_co, max_dt, pin):
        order.append(f"interFoam {max_co}")
        return next(foam_seconds), 200, [1.55, 2.57, 3.91]
    monkeypatch.setattr(bench_flow.subprocess, "run", run)
    monkeypatch.setattr(bench_flow, "interfoam_dambreak", interfoam)
    monkeypatch.setattr(_flow_call, "warm", lambda build: None)
    rc = tmp_path / "bashrc"
    rc.write_text("")
    monkeypatch.setattr(bench_flow, "FOAM_RC", str(rc))
    monkeypatch.setattr(bench_flow, "MISSED", [])
    bench_flow.dambreak(types.SimpleNamespace(build=str(tmp_path), quick=True, repeat=2))
    assert order == ["driver", "user", "interFoam 1.0", "interFoam 0.25"] * 2
    assert bench_flow.MISSED == missed
    out = capsys.readouterr().out
    # interFoam's fastest run of each row is the one compared
    assert "maxCo 1: 7.0 s" in out and "maxCo 0.25: 40.0 s" in out


def test_anchors_timed_on_their_fastest_way_to_the_answer():
    import bench_amg
    import bench_cholesky
    ok = {"cholmod_factor_s": "0.20", "cholmod_status": "0", "cholmod_residual": "1e-13"}
    assert bench_cholesky.fastest_way("0.25", ok) == "0.20"
    assert bench_cholesky.fastest_way("0.15", ok) == "0.15"
    # a faster factor without the answer is no way to it
    assert bench_cholesky.fastest_way("0.25", dict(ok, cholmod_residual="1e-6")) == "0.25"
    assert bench_cholesky.fastest_way("0.25", dict(ok, cholmod_status="1")) == "0.25"
    tuned = {"total_s": "0.50", "max_u": "1.000000e+00"}
    plain = {"total_s": "0.40", "max_u": "1.000001e+00"}
    assert bench_amg.faster_way(tuned, plain, {"max_u": 1.0}, 1e-5)["way"] == "its defaults"
    assert bench_amg.faster_way(tuned, dict(plain, total_s="0.60"), {"max_u": 1.0}, 1e-5) is tuned
    assert bench_amg.faster_way(tuned, dict(plain, max_u="1.1"), {"max_u": 1.0}, 1e-5) is tuned
    assert bench_amg.faster_way(tuned, {"error": "failed"}, {"max_u": 1.0}, 1e-5) is tuned
    assert bench_amg.faster_way(tuned, None, {"max_u": 1.0}, 1e-5) is tuned


def test_elasticity_rows_run_calculix_and_ours_in_turn(monkeypatch, tmp_path, capsys):
    import bench_elasticity
    import _default_call
    order = []
    u = np.array([[0.0, 0.0, -1.0], [0.0, 0.0, -2.0]])
    walls = {"direct": iter([2.0, 1.0]), "iterative": iter([1.5, 3.0])}

    def driver(exe, size, mode, threads, extra=()):
        if mode == "analyse":
            return {"factor_entries": "1000", "flops": "1e6"}
        if mode == "deck":
            with open(extra[-1], "w") as f:
                f.write("*ELEMENT, TYPE=C3D8, ELSET=EALL\n*STEP\n*STATIC\n*END STEP\n")
            return {}
        order.append(mode)
        np.savetxt(extra[-1], u)
        return {"wall": next(walls[mode]), "cells": "8", "unknowns": "54", "assembly": 0.01,
                "linear solve": 0.1, "peak_mb": "10", "iterations": "3"}
    # each deck's serial run (50.0 s) comes once, where its row first needs it
    ccx_walls = iter([10.0, 4.0, 50.0, 8.0, 9.0, 8.0, 9.0, 50.0])

    def ccx_run(deck, threads, folder):
        if deck.endswith(".inp.iterative"):  # its iterative solver on the plain deck, the slower way
            order.append("ccx iterative")
            return 99.0, u
        order.append("ccx")
        return next(ccx_walls), u

    def user_call(build, case, size, threads, out):
        order.append("user")
        _default_call.save_u(out, u)
        return {"wall": 4.0, "solve_s": 1.0, "unknowns": "54", "peak_mb": "10", "iterations": "3",
                "solver": "direct", "timing": {}}
    monkeypatch.setattr(bench_elasticity, "driver", driver)
    monkeypatch.setattr(bench_elasticity, "ccx_run", ccx_run)
    monkeypatch.setattr(bench_elasticity.shutil, "which", lambda name: "/usr/bin/ccx")
    monkeypatch.setattr(_default_call, "run", user_call)
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "elasticity").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_elasticity.py", "--build", str(tmp_path), "--size", "2x1x1",
                                      "--no-scaling", "--turns", "2"])
    assert bench_elasticity.main() == 0
    # CalculiX, then each method and CalculiX's iterative solver, twice, and CalculiX's serial run;
    # then CalculiX's C3D8I, the user's call and CalculiX's iterative solver, twice, and its serial
    # C3D8I run
    assert order == (["ccx", "direct", "iterative", "ccx iterative"] * 2 + ["ccx"] + ["ccx", "user", "ccx"] * 2
                     + ["ccx"])
    out = capsys.readouterr().out
    # the fastest of each: ours 1.0 (direct) and 1.5 (iterative) over CalculiX's 4.0
    assert " 0.25 " in out and " 0.38 " in out


def test_shedding_pair_runs_in_turn_and_keeps_the_fastest(monkeypatch, tmp_path, capsys):
    import hashlib
    import json
    import types
    from bench import bench_flow
    from qorvane.gui import runner
    base = tmp_path / "mesh.msh"
    base.write_text("mesh")
    digest = hashlib.sha256(base.read_bytes()).hexdigest()
    order = []
    walls = iter([100.0, 50.0, 40.0])  # 8 workers, then the one-worker runs

    def run(cmd, **kw):
        workers = kw["env"]["QORVANE_THREADS"]
        order.append(f"ours {workers}")
        return types.SimpleNamespace(stdout=json.dumps(
            {"strouhal": 0.1642, "cd_mean": 1.3384, "periods": 11, "seconds": next(walls),
             "digest": digest, "cells": 8100}))
    foam_walls = iter([60.0, 45.0, 30.0, 30.0])  # the example's scheme twice, then the others

    def pimple(folder, msh, div, settings):
        order.append("pimpleFoam " + div)
        return 0.1650, 1.3400, 11, next(foam_walls)
    monkeypatch.setattr(runner, "build_mesh", lambda p, path: (None, {"base": str(base)}))
    monkeypatch.setattr(bench_flow.subprocess, "run", run)
    monkeypatch.setattr(bench_flow, "pimple_shedding", pimple)
    rc = tmp_path / "bashrc"
    rc.write_text("")
    monkeypatch.setattr(bench_flow, "FOAM_RC", str(rc))
    monkeypatch.setattr(bench_flow, "MISSED", [])
    bench_flow.shedding(types.SimpleNamespace(quick=False, repeat=2))
    central = "pimpleFoam Gauss skewCorrected linear"
    assert order == ["ours 8", "ours 1", central, "ours 1", central, "pimpleFoam Gauss linear",
                     "pimpleFoam Gauss linearUpwind grad(U)"]
    out = capsys.readouterr().out
    # the fastest of each: ours 40 s (of 50 and 40) over pimpleFoam's 45 s (of 60 and 45)
    assert "ours / pimpleFoam 0.89" in out and not bench_flow.MISSED


# two tetrahedra on five points of a unit box
PTS = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]])
TETS = np.array([[0, 1, 2, 3], [1, 2, 3, 4]])
PERM = np.array([3, 0, 4, 1, 2])  # new index of each point
# a sixth point where the fifth is, in a third tetrahedron
PTS_TWICE = np.vstack([PTS, PTS[4]])
TETS_TWICE = np.array([[0, 1, 2, 3], [1, 2, 3, 4], [0, 1, 3, 5]])


def _renumbered(points, tets):
    p = np.empty_like(points)
    p[PERM] = points
    t = PERM[tets][::-1]
    return p, t[:, [1, 0, 2, 3]]  # another order, the other orientation


@pytest.mark.parametrize("other, differs", [
    (_renumbered(PTS, TETS), None),
    (_renumbered(PTS + np.array([1e-12, 0, 0]), TETS), None),  # the digits of an ASCII file
    (_renumbered(PTS + np.array([[0, 0, 0]] * 4 + [[1e-6, 0, 0]]), TETS), "from the nearest"),
    # as many points and tetrahedra, one tetrahedron on another point
    (_renumbered(PTS, np.array([[0, 1, 2, 3], [0, 2, 3, 4]])), "1 of 2 tetrahedra"),
    (_renumbered(np.vstack([PTS[:4], PTS[0] + 1e-12]), TETS), "two points match one"),
    # two points at one place in both (as Gmsh's meshes have), numbered the other way round
    ((PTS_TWICE, np.array([[0, 1, 2, 3], [1, 2, 3, 5], [0, 1, 3, 4]])), None),
    ((PTS_TWICE, np.array([[0, 1, 2, 3], [1, 2, 3, 4], [0, 2, 3, 5]])), "1 of 3 tetrahedra"),
    ((PTS[:4], TETS[:1]), "4 points and 1 tetrahedra"),
])
def test_mesh_io_outputs_compared_point_by_point_and_cell_by_cell(other, differs):
    got = bench_mesh_io.mesh_difference(other, (PTS_TWICE, TETS_TWICE) if len(other[0]) == 6 else (PTS, TETS))
    assert (got is None) if differs is None else (differs in got), got


@pytest.mark.parametrize("spmv_bytes, missed", [("8e9", False), ("nan", True)])
def test_linalg_sparse_product_rate_that_is_not_a_number_misses_its_goal(monkeypatch, capsys, spmv_bytes, missed):
    import bench_linalg
    monkeypatch.setattr(bench_linalg.os, "sched_getaffinity", lambda pid: set(range(8)))  # a worker each
    monkeypatch.setattr(bench_linalg, "_driver", lambda build, args, threads: {
        "spmv_bytes": spmv_bytes, "spmv_seconds": "1.0", "triad_bytes": "1e10", "triad_seconds": "1.0"})
    monkeypatch.setattr(bench_linalg, "MISSED", [])
    bench_linalg._spmv_table("build", 10, 1000, [8])
    # the old bench printed "MISSED" beside a NaN and counted nothing: exit 0
    assert bool(bench_linalg.MISSED) == missed
    assert ("MISSED" in capsys.readouterr().out) == missed


@pytest.mark.parametrize("processors, missed", [
    (range(8), False),
    # eight workers on two processors: the old bench judged the goal there and met it
    (range(2), True),
])
def test_linalg_sparse_product_goal_only_on_as_many_processors_as_workers(monkeypatch, capsys, processors,
                                                                          missed):
    import bench_linalg
    monkeypatch.setattr(bench_linalg.os, "sched_getaffinity", lambda pid: set(processors))
    monkeypatch.setattr(bench_linalg, "_driver", lambda build, args, threads: {
        "spmv_bytes": "8e9", "spmv_seconds": "1.0", "triad_bytes": "1e10", "triad_seconds": "1.0"})
    monkeypatch.setattr(bench_linalg, "MISSED", [])
    bench_linalg._spmv_table("build", 10, 1000, [8])
    assert bool(bench_linalg.MISSED) == missed
    assert ("NOT checked" in capsys.readouterr().out) == missed


@pytest.mark.parametrize("scipy_res, missed", [("1.000000e-03", False), ("inf", True)])
def test_linalg_pcg_residual_compared_only_with_a_finite_one(monkeypatch, capsys, scipy_res, missed):
    import types
    import bench_linalg
    monkeypatch.setattr(bench_linalg, "_driver", lambda build, args, threads: {
        "iteration_seconds": "0.001", "residual": "1.000000e-03", "true_residual": "1.000000e-03"})
    monkeypatch.setattr(bench_linalg.subprocess, "run", lambda *a, **k: types.SimpleNamespace(
        stdout=f"{scipy_res} 0.002\n"))
    monkeypatch.setattr(bench_linalg, "MISSED", [])
    bench_linalg._pcg_table("build", 10, 30, [1])
    # SciPy's infinite residual lay within any relative distance of ours: a speed-up printed
    assert bool(bench_linalg.MISSED) == missed
    assert ("differ" in capsys.readouterr().out) == missed


@pytest.mark.parametrize("true_residual, missed", [
    ("1.000000e-03", False),
    # the recurrence's residual SciPy's, the x returned another (the old bench judged the recurrence)
    ("4.000000e-01", True),
    (None, True),
])
def test_linalg_pcg_judged_by_the_residual_of_the_x_it_returned(monkeypatch, capsys, true_residual, missed):
    import types
    import bench_linalg
    rec = {"iteration_seconds": "0.001", "residual": "1.000000e-03"}
    if true_residual is not None:
        rec["true_residual"] = true_residual
    monkeypatch.setattr(bench_linalg, "_driver", lambda build, args, threads: rec)
    monkeypatch.setattr(bench_linalg.subprocess, "run", lambda *a, **k: types.SimpleNamespace(
        stdout="1.000000e-03 0.002\n"))
    monkeypatch.setattr(bench_linalg, "MISSED", [])
    bench_linalg._pcg_table("build", 10, 30, [1])
    assert bool(bench_linalg.MISSED) == missed


@pytest.mark.parametrize("amg, jacobi, missed", [
    ({}, {}, False),
    # converged by its recurrence, its x 1e-3 from b (the old bench judged the recurrence alone)
    ({"true_residual": "1.0e-03"}, {}, True),
    ({}, {"true_residual": "5.0e-05"}, True),
    ({"converged": "0"}, {}, True),
    ({"iterations": "31"}, {}, True),
])
def test_linalg_multigrid_rows_count_only_an_answer_solved_to_the_tolerance(monkeypatch, amg, jacobi, missed):
    import bench_linalg
    base = {"rows": "1000", "iterations": "12", "converged": "1", "residual": "9.0e-09",
            "true_residual": "9.0e-09", "total_seconds": "0.1", "setup_seconds": "0.01"}
    monkeypatch.setattr(bench_linalg, "_driver", lambda build, args, threads: dict(
        base, **(amg if args[2] == "amg" else jacobi)))
    monkeypatch.setattr(bench_linalg, "MISSED", [])
    bench_linalg._amg_table("build", [10], 4)
    assert bool(bench_linalg.MISSED) == missed


def _plastic(converged="1", u_norm="0.5", per_iteration=1.2, factor=1.0):
    return {"converged": converged, "u_norm": u_norm, "per_iteration_s": str(per_iteration),
            "factor_s": str(factor)}


@pytest.mark.parametrize("auto, direct, missed, mark", [
    (_plastic(), _plastic(), False, "[ok]"),
    (_plastic(), _plastic(per_iteration=1.4), True, "[MISSED]"),
    # a fast run that stopped before its last load step meets no goal
    (_plastic(), _plastic(converged="0", per_iteration=0.1), True, "did not complete"),
    (_plastic(converged="0"), _plastic(), True, "did not complete"),
    # nor a fast run with another answer
    (_plastic(), _plastic(u_norm="0.5001", per_iteration=0.1), True, "from the automatic choice's"),
    # nor two runs that did not move at all (a norm of 0 agreed with 0)
    (_plastic(u_norm="0"), _plastic(u_norm="0", per_iteration=0.1), True, "from the automatic choice's"),
    # a time that is not a number, or a factorisation of no time, gives no ratio to judge
    (_plastic(), _plastic(per_iteration="nan"), True, "goal NOT checked"),
    (_plastic(), _plastic(factor=0.0), True, "goal NOT checked"),
])
def test_plasticity_goal_only_on_a_completed_run_with_the_same_answer(auto, direct, missed, mark):
    marks, got = bench_solver_core.plastic_verdict({"auto": auto, "direct": direct})
    assert got == missed
    assert mark in "".join(marks.values())


@pytest.mark.parametrize("kernel, found, missed, element", [
    ("300000", "200000", False, "tet10"),
    # no stored figure to fall short of: nothing runs beside the tet10 rows
    ("20000", "10000", False, "tet10"),
    # a rate that is not a number, or none (a loop never timed), was not measured
    ("nan", "200000", True, "tet10"),
    ("300000", "-nan", True, "tet10"),
    ("300000", "0", True, "tet10"),
    # a driver that timed hex8 cells for the tet10 rows
    ("300000", "200000", True, "hex8"),
])
def test_tet10_rates_judged_only_on_being_measured(monkeypatch, capsys, kernel, found, missed, element):
    rates = {"kernel": kernel, "found": found, "kept": "250000", "adds": "900000"}

    def driver(exe, args, threads, cores=None):
        return dict({f"{k}{c}_1": v for k, v in rates.items() for c in ("", "_cpu")}, found_differs="0.000e+00",
                    element=element)
    monkeypatch.setattr(bench_solver_core, "driver", driver)
    args = bench_solver_core.argparse.Namespace(cores=None, repeats=3, rounds=1)
    assert bench_solver_core.tet10_assembly("solver_core", args) == missed
    capsys.readouterr()


@pytest.mark.parametrize("differs, missed", [
    ({"found_differs": "0.000e+00"}, False),
    # the static solve's loop assembled another matrix than the kept offsets' loop, at full speed
    ({"found_differs": "3.125e-02"}, True),
    ({"found_differs": "nan"}, True),
    # a driver that does not compare the two matrices
    ({}, True),
])
def test_assembly_rates_count_only_the_matrix_both_loops_assemble(monkeypatch, capsys, differs, missed):
    def driver(exe, args, threads, cores=None):
        rates = {k: {t: 300000 * t for t in (1, 2, 4, 8)} for k in ("kept", "found", "kernel", "adds")}
        return dict({f"{k}{c}_{t}": str(v) for k, by in rates.items() for t, v in by.items()
                     for c in ("", "_cpu")}, colouring_s="0.01", positions_s="0.01", colours="8",
                    element="hex8-modes" if "modes" in args else "tet10" if "tet10" in args else "hex8", **differs)
    monkeypatch.setattr(bench_solver_core, "driver", driver)
    args = bench_solver_core.argparse.Namespace(cores=None, repeats=3, rounds=1, quick=True, colours=False,
                                                parts=False, threads=8)
    assert bench_solver_core.assembly("solver_core", args) == missed
    assert bench_solver_core.tet10_assembly("solver_core", args) == missed
    assert ("differs from the kept loop's" in capsys.readouterr().out) == missed


@pytest.mark.parametrize("rate, speed_up, missed", [
    (200000.0, 3.7, False),
    (100000.0, 3.7, True),
    (200000.0, 3.0, True),
    # not a number: neither goal can be met by it
    (math.nan, 3.7, True),
    (200000.0, math.nan, True),
])
def test_hex8_assembly_rates_and_speed_ups_judged_against_their_goals(monkeypatch, capsys, rate, speed_up, missed):
    def driver(exe, args, threads, cores=None):
        return _hex8_record(args, rate, speed_up)
    monkeypatch.setattr(bench_solver_core, "driver", driver)
    args = bench_solver_core.argparse.Namespace(quick=True, cores=None, colours=False, parts=False, threads=8,
                                                repeats=1, rounds=1)
    assert bench_solver_core.assembly("solver_core", args) == missed
    capsys.readouterr()


def _hex8_record(args, rate, speed_up, element=None):
    """A solver_core assembly record at ``rate`` cells/s on one worker and ``speed_up`` at 4,
    naming the element its words asked for (or ``element``)."""
    rec = {"colouring_s": "0.01", "positions_s": "0.01", "colours": "8", "found_differs": "0.000e+00",
           "element": element or ("hex8-modes" if "modes" in args else "hex8")}
    for kind in ("kept", "found"):
        for key in (kind, f"{kind}_cpu"):
            rec[f"{key}_1"] = repr(rate)
            rec[f"{key}_2"] = repr(rate * 1.95)
            rec[f"{key}_4"] = repr(rate * speed_up)
            rec[f"{key}_8"] = repr(rate * 6.6)
    return rec


@pytest.mark.parametrize("modes, says", [
    ({}, None),
    # a driver that times plain hex8 when asked for the default element
    ({"element": "hex8"}, "timed element 'hex8', not 'hex8-modes'"),
    ({"element": None}, "timed element None"),
    # the default element, what a user's solve assembles, slower than plain hex8
    ({"rate": 100000.0}, "default   ready   kept wall 1 thread"),
    ({"speed_up": 3.0}, "speed-up at 4 MISSED"),
])
def test_hex8_assembly_judges_the_users_default_element_too(monkeypatch, capsys, modes, says):
    asked = []

    def driver(exe, args, threads, cores=None):
        asked.append("modes" in args)
        if "modes" not in args:
            return _hex8_record(args, 200000.0, 3.7)
        rec = _hex8_record(args, modes.get("rate", 200000.0), modes.get("speed_up", 3.7))
        if "element" in modes:
            del rec["element"]
            if modes["element"] is not None:
                rec["element"] = modes["element"]
        return rec
    monkeypatch.setattr(bench_solver_core, "driver", driver)
    args = bench_solver_core.argparse.Namespace(quick=True, cores=None, colours=False, parts=False, threads=8,
                                                repeats=1, rounds=1)
    assert bench_solver_core.assembly("solver_core", args) == (says is not None)
    assert asked == [False, True]
    out = capsys.readouterr().out
    if says:
        line = next(ln for ln in out.splitlines() if says in ln)
        assert "MISSED" in line and "default" in line


def _bench_dxf_here(monkeypatch, bench_dxf):
    """bench_dxf's quick run with each side's child code run in this process, so that the
    reader or writer a test put in place is the one both sides use; its exit code."""
    import contextlib
    import io
    import json

    def child(code_text, *args):
        monkeypatch.setattr(sys, "argv", ["-c", os.path.dirname(bench_dxf.__file__), *map(str, args)])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            exec(code_text, {"__name__": "__main__"})
        return json.loads(out.getvalue().strip().splitlines()[-1])
    monkeypatch.setattr(bench_dxf, "child", child)
    monkeypatch.setattr(sys, "argv", ["bench_dxf.py", "--quick", "--repeats", "1", "--rounds", "1"])
    return bench_dxf.main()


@pytest.mark.parametrize("change, code, kind", [
    (None, 0, "line"),
    # one line read elsewhere, inside the box of all the lines
    (lambda e: dict(e, p2=[1.0, 0.5]), 1, "line"),
    # one line read as a polyline of its two ends: as many entities, the same box
    (lambda e: {"layer": e["layer"], "type": "pline", "pts": [e["p1"], e["p2"]], "closed": False}, 1, "line"),
    # as many entities and every line in place, but an arc, a polyline or a text read wrong
    (lambda e: dict(e, r=e["r"] * 1.1), 1, "arc"),
    (lambda e: dict(e, a0=e["a1"], a1=e["a0"]), 1, "arc"),
    (lambda e: dict(e, closed=not e["closed"]), 1, "pline"),
    (lambda e: dict(e, pts=e["pts"][:-1]), 1, "pline"),
    (lambda e: dict(e, h=e["h"] * 2), 1, "text"),
    (lambda e: dict(e, text=e["text"] + "?"), 1, "text"),
])
def test_dxf_readers_must_place_every_line_alike(monkeypatch, tmp_path, capsys, change, code, kind):
    import bench_dxf
    from qorvane.draft import dxf
    real_make, real_read = bench_dxf.make_file, dxf.read
    monkeypatch.setattr(bench_dxf, "make_file", lambda path, n: real_make(path, 40))

    def read(*args, **kwargs):
        ents, layers, kinds = real_read(*args, **kwargs)
        lines = [i for i, e in enumerate(ents) if e["type"] == kind]
        if change is not None:
            ents[lines[3]] = change(ents[lines[3]])
        return ents, layers, kinds
    monkeypatch.setattr(dxf, "read", read)

    assert _bench_dxf_here(monkeypatch, bench_dxf) == code
    assert ("ratio ours / ezdxf" in capsys.readouterr().out) == (code == 0)


@pytest.mark.parametrize("change, code, kind", [
    (None, 0, "line"),
    # an arc written a turn on is the same arc
    (lambda e: dict(e, a0=e["a0"] + 360.0, a1=e["a1"] + 360.0), 0, "arc"),
    # every entity written, one of them wrong: the count of the file read back met the check
    (lambda e: dict(e, p2=[1.0, 0.5]), 1, "line"),
    (lambda e: dict(e, r=e["r"] * 1.1), 1, "arc"),
    (lambda e: dict(e, closed=not e["closed"]), 1, "pline"),
    (lambda e: dict(e, text=e["text"] + "?"), 1, "text"),
])
def test_dxf_written_file_must_hold_the_drawing_as_it_was_read(monkeypatch, capsys, change, code, kind):
    import copy

    import bench_dxf
    from qorvane.draft import plot
    real_make, real_save = bench_dxf.make_file, plot.save
    monkeypatch.setattr(bench_dxf, "make_file", lambda path, n: real_make(path, 40))

    def save(path, d, space, **kwargs):  # a writer that puts one entity of the kind elsewhere
        d = copy.deepcopy(d)
        ents = d["spaces"][space]
        at = [i for i, e in enumerate(ents) if e["type"] == kind][3]
        if change is not None:
            ents[at] = change(ents[at])
        return real_save(path, d, space, **kwargs)
    monkeypatch.setattr(plot, "save", save)

    assert _bench_dxf_here(monkeypatch, bench_dxf) == code
    out = capsys.readouterr().out
    assert ("ratio ours / ezdxf" in out) == (code == 0)
    assert (code == 0) or "our written file differs from the drawing" in out


SOLVED = {"1": [0.0, 0.0], "2": [2.0, 0.0], "3": [2.0, 1.0]}


@pytest.mark.parametrize("ours, theirs, why", [
    ({"dof": 0, "at": SOLVED}, {"dof": 0, "at": dict(SOLVED)}, None),
    ({"dof": 0, "at": SOLVED}, {"dof": 0, "at": dict(SOLVED, **{"3": [2.0, 1.01]})}, "apart"),
    # one code finds the sketch fully defined, the other not: no one answer
    ({"dof": 0, "at": SOLVED}, {"dof": 2, "at": dict(SOLVED)}, "0 freedoms left against libslvs's 2"),
    # under-defined in both, as many freedoms: each code's own answer
    ({"dof": 2, "at": SOLVED}, {"dof": 2, "at": {"1": [5.0, 5.0]}}, None),
])
def test_sketch_answers_need_the_same_freedoms(ours, theirs, why):
    drag = {"drag_" + k: v for k, v in ours.items()}, {"drag_" + k: v for k, v in theirs.items()}
    for k, (a, b) in (("solve", (ours, theirs)), ("drag", drag)):
        got = bench_sketch.unlike(a, b, k)
        assert (got is None) if why is None else (why in got and got.startswith(k)), got


@pytest.mark.parametrize("other, same", [
    ("x,y,ux\r\n0,1,2.5e-05\r\n1,1,-1.25e-05\r\n", True),
    ("ux,x,y\n2.50000000e-05,0,1\n-1.25e-05,1,1\n", True),  # other columns' order, other digits
    ("x,y,ux\n0,1,2.5e-05\n1,1,-1.30e-05\n", False),  # one number off
    ("x,y,ux\n0,1,2.5e-05\n", False),  # fewer rows
    # a column's numbers in each other's rows: the same norms (the old bench took it)
    ("x,y,ux\n0,1,-1.25e-05\n1,1,2.5e-05\n", False),
])
def test_export_tables_compared_by_their_numbers(tmp_path, other, same):
    a, b = tmp_path / "a.csv", tmp_path / "b.csv"
    a.write_text("h,h,h\n0,1,2.5e-05\n1,1,-1.25e-05\n")
    b.write_text(other)
    got = bench_export.same_numbers(bench_export._column_norms(str(b)), bench_export._column_norms(str(a)))
    assert got == same


@pytest.mark.parametrize("ours, theirs", [
    ("x,y,ux\n", "x,y,ux\n"),  # two tables of no rows: the same numbers on the old bench
    ("x,y,ux\n0,1,2.5e-05\n1,1,-1.25e-05\n", "x,y,ux\n0,inf,2.5e-05\n1,1,-1.25e-05\n"),  # within any rtol of inf
])
def test_export_tables_without_numbers_to_compare_are_unlike(tmp_path, ours, theirs):
    a, b = tmp_path / "a.csv", tmp_path / "b.csv"
    a.write_text(ours)
    b.write_text(theirs)
    mine = {"shape": bench_export._shape(str(a)), "norms": bench_export._column_norms(str(a)), "bytes": 10}
    bare = {"shape": bench_export._shape(str(b)), "norms": bench_export._column_norms(str(b)), "bytes": 10}
    assert bench_export.unlike_files("Study.export CSV", mine, bare)


def test_export_vtk_numbers_see_the_cells_and_fields(tmp_path):
    import meshio

    points = np.array([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]])
    cells = [("tetra", np.array([[0, 1, 2, 3], [1, 2, 3, 4]]))]
    u = {"u": np.arange(5.0)}

    def numbers(name, c=cells, data=u):
        path = str(tmp_path / name)
        meshio.write(path, meshio.Mesh(points, c, point_data=data), file_format="vtk", binary=False)
        return bench_export._vtk_numbers(path)
    base = numbers("a.vtk")
    assert bench_export.same_numbers(numbers("b.vtk"), base)
    # as many points, cells and fields of the same names: other cells, or another field
    assert not bench_export.same_numbers(numbers("c.vtk", c=[("tetra", np.array([[0, 1, 2, 3], [0, 2, 3, 4]]))]), base)
    assert not bench_export.same_numbers(numbers("d.vtk", data={"u": np.arange(5.0) * 1.01}), base)
    # the field's numbers at other points (the old bench compared their norm alone)
    assert not bench_export.same_numbers(numbers("e.vtk", data={"u": np.arange(5.0)[::-1].copy()}), base)


@pytest.mark.parametrize("points, data, same", [
    ([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], {"u": [0.0, 1, 2, 3, 4], "v": [0.0, 1, 4, 9, 16]}, True),
    # each field's numbers under the other's name
    ([[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]], {"u": [0.0, 1, 4, 9, 16], "v": [0.0, 1, 2, 3, 4]}, False),
    # the coordinates x and y exchanged
    ([[0.0, 0, 0], [0, 1, 0], [1, 0, 0], [0, 0, 1], [1, 1, 1]], {"u": [0.0, 1, 2, 3, 4], "v": [0.0, 1, 4, 9, 16]}, False),
])
def test_export_vtk_numbers_compared_field_by_field(tmp_path, points, data, same):
    import meshio

    def numbers(name, p, d):
        path = str(tmp_path / name)
        meshio.write(path, meshio.Mesh(np.array(p), [("tetra", np.array([[0, 1, 2, 3], [1, 2, 3, 4]]))],
                                       point_data={k: np.array(v) for k, v in d.items()}),
                     file_format="vtk", binary=False)
        return bench_export._vtk_numbers(path)
    base = numbers("a.vtk", [[0.0, 0, 0], [1, 0, 0], [0, 1, 0], [0, 0, 1], [1, 1, 1]],
                   {"u": [0.0, 1, 2, 3, 4], "v": [0.0, 1, 4, 9, 16]})
    assert bench_export.same_numbers(numbers("b.vtk", points, data), base) == same


@pytest.mark.parametrize("deck, runs", [
    ("*NODE\n1, 0, 0, 0\n*STEP\n*STATIC\n*END STEP\n", True),
    # a deck without its step line would run CalculiX's default solver under the other's name
    ("*NODE\n1, 0, 0, 0\n*STEP\n*END STEP\n", False),
])
def test_calculix_iterative_run_sets_its_solver(monkeypatch, tmp_path, deck, runs):
    import bench_elasticity

    path = tmp_path / "deck.inp"
    path.write_text(deck)
    seen = []

    def ccx_run(inp, threads, folder):
        seen.append(open(inp).read())
        return 1.0, U
    monkeypatch.setattr(bench_elasticity, "ccx_run", ccx_run)
    if runs:
        assert bench_elasticity.ccx_iterative(str(path), 1, str(tmp_path), U, 1e-4) == (1.0, 0.0, True)
        assert "*STATIC, SOLVER=ITERATIVE CHOLESKY\n" in seen[0]
    else:
        with pytest.raises(RuntimeError, match="no iterative solver"):
            bench_elasticity.ccx_iterative(str(path), 1, str(tmp_path), U, 1e-4)
        assert not seen


def _file(shape=None, nbytes=1000, ink=None, norms=None, drawn=None):
    return {"shape": shape, "bytes": nbytes, "ink": ink, "norms": norms, "drawn": drawn}


@pytest.mark.parametrize("label, mine, theirs, why", [
    # the window's table is compared by its rows, columns and numbers like any table, not as a view
    ("window CSV", _file([100, 12], norms=[[1.0, 0.7]]), _file([100, 12], norms=[[1.0, 0.7]]), None),
    ("window CSV", _file([100, 9]), _file([100, 12]), "files differ"),
    ("window CSV", _file(None), _file([100, 12]), "files differ"),
    # as many rows and columns of other numbers (the old bench took the window's table by its shape)
    ("window CSV", _file([100, 12], norms=[[1.0, 0.7]]), _file([100, 12], norms=[[1.0, 0.6]]),
     "numbers differ"),
    # the views' files are cropped: written, and a picture that drew something
    ("window 3D PNG", _file([2039, 1639], ink=400000), _file([2000, 1600], ink=680000), None),
    ("3D view PNG", _file([1020, 739], ink=900), _file([1200, 900], ink=220000), "drew little"),
    ("2D view PDF", _file(None, nbytes=0), _file([600, 400]), "files differ"),
    # a PDF or SVG view: a page of a view's size that draws about what the bare figure does
    ("2D view PDF", _file([0, 0, 554, 387], drawn=169000), _file([0, 0, 461, 346], drawn=144000), None),
    ("window 2D SVG", _file([554, 387], drawn=14606), _file([461, 346], drawn=14527), None),
    ("3D view PDF", _file([0, 0, 490, 355], drawn=18000), _file([0, 0, 576, 432], drawn=525000), "drew little"),
    ("2D cells SVG", _file([554, 387], drawn=146), _file([461, 346], drawn=1027), "drew little"),
    ("window cells PDF", _file([0, 0, 120, 387], drawn=190000), _file([0, 0, 461, 346], drawn=140000),
     "pages differ"),
    ("3D view SVG", _file(None, drawn=3265), _file([576, 432], drawn=3223), "pages differ"),
    ("2D view SVG", _file([554, 387], drawn=None), _file([461, 346], drawn=14527), "drew little"),
    ("VTK", _file([5, 2, ["u"]], norms=[1.0, 2.0]), _file([5, 2, ["u"]], norms=[1.0, 2.1]), "numbers differ"),
    ("drawing PNG", _file([3307, 2338], ink=1000), _file([3307, 2338], ink=98000), "drawn lines differ"),
])
def test_export_rows_compare_what_the_files_hold(label, mine, theirs, why):
    got = bench_export.unlike_files(label, mine, theirs)
    assert (got is None) if why is None else (why in got), got

FACTORED = {"numeric factorisation": 3.4, "linear solve": 5.9}
ITERATIVE = {"linear solve": 40.0}


@pytest.mark.parametrize("timings, free, kept, note", [
    # every run factored: nothing to say
    ([FACTORED, FACTORED], [9000, 8000], [0, 1], ""),
    # the free memory sent one run off the factor: left out, both figures said
    ([FACTORED, ITERATIVE], [9000, 3100], [0], "1 of 2 runs solved without the factor, 3100 MB free at "
                                              "their start against 9000 MB at the factored runs': left out"),
    ([ITERATIVE, FACTORED, FACTORED], [3100, 9000, 8800], [1, 2], "against 8800-9000 MB"),
    # none factored: all kept, and the row says it is no run of the default path
    ([ITERATIVE, ITERATIVE], [3100, 2900], [0, 1], "2900-3100 MB free at their start: no run of the "
                                                   "factor's path"),
])
def test_part_rows_keep_the_runs_that_solved_with_the_factor(timings, free, kept, note):
    import _part_call

    recs = [{"wall": 1.0 + k, "timing": t, "free_mb": f} for k, (t, f) in enumerate(zip(timings, free))]
    got, text = _part_call.factored_runs(recs)
    assert [recs.index(r) for r in got] == kept
    assert note in text and bool(text) == bool(note)


@pytest.mark.parametrize("timings, scale, fails, says", [
    # one run off the factor (another answer): not "NOT the same answer", the row is judged on the other
    ([FACTORED, ITERATIVE], 1.001, False, "1 of 2 runs solved without the factor"),
    ([ITERATIVE, ITERATIVE], 1.0, True, "goal NOT checked"),
])
def test_static_part_row_leaves_out_runs_the_free_memory_sent_off_the_factor(monkeypatch, tmp_path, capsys,
                                                                             timings, scale, fails, says):
    import _part_call

    answers = iter([U, U * scale])
    runs = iter(timings)

    def run(build, analysis, msh, t, out):
        u = next(answers)
        _part_call.save_u(out, u)
        return {"wall": 1.0, "solver": "direct", "peak_mb": 100, "free_mb": 9000, "timing": next(runs)}
    monkeypatch.setattr(_part_call, "run", run)
    monkeypatch.setattr(_part_call, "deck", lambda build, msh, deck, analysis: 6)
    monkeypatch.setattr(bench_static, "ccx_run", lambda deck, t, folder: (20.0, U))
    monkeypatch.setattr(bench_static, "ccx_iterative", lambda deck, t, folder, u, agree: (30.0, 0.0, False))
    failed = bench_static.part_rows("build", str(tmp_path / "part.msh"), [1], 2, 1e-4)
    out = capsys.readouterr().out
    assert failed == fails
    assert says in out and "NOT the same answer" not in out
    assert ("0.050" in out) != fails  # the ratio only of a factored run


@pytest.mark.parametrize("iterative, ratio, way", [
    ((1.5, 1.0), "0.667", "its faster way"),       # the old rows: 0.334 against its default solver, met
    ((5.0, 1.0), "0.334", "iterative solver 5.00 s)"),
    ((1.5, 1.1), "0.334", "not our answer"),       # faster, and another answer: no way to ours
])
def test_static_driver_rows_take_calculixs_iterative_solver_where_it_is_its_faster_way(
        monkeypatch, tmp_path, capsys, iterative, ratio, way):
    import _default_call
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "elasticity").write_text("")
    ran = []

    def driver(exe, size, mode, t, extra):
        if mode == "deck":
            with open(extra[1], "w") as f:
                f.write("*NODE\n*ELEMENT, TYPE=C3D8, ELSET=E\n*STEP\n*STATIC\n*END STEP\n")
            return {}
        np.savetxt(extra[1], U)
        return {"wall": 1.0, "solver": "direct", "peak_mb": 10}

    def ccx_run(deck, t, folder):
        ran.append(deck.endswith(".iterative"))
        if deck.endswith(".iterative"):
            assert "SOLVER=ITERATIVE CHOLESKY" in open(deck).read()
            return iterative[0], U * iterative[1]
        return 3.0, U
    monkeypatch.setattr(bench_static, "driver", driver)
    monkeypatch.setattr(bench_static, "ccx_run", ccx_run)
    monkeypatch.setattr(_default_call, "run", lambda *a: {"error": "not run here"})
    monkeypatch.setattr(bench_static, "part_rows", lambda *a: False)
    monkeypatch.setattr(sys, "argv", ["bench_static.py", "--build", str(tmp_path), "--threads", "1",
                                      "--methods", "auto,direct", "--repeat", "2"])
    bench_static.main()
    rows = [line for line in capsys.readouterr().out.splitlines() if line.split()[1:2] in (["auto"], ["direct"])]
    assert len(rows) == 2
    for row in rows:
        assert f" {ratio} " in row and way in row
        assert ("goal NOT met" in row) == (ratio == "0.667")
    # its iterative runs alternate with ours in the count's first row and serve every row of it
    assert ran.count(True) == 2


@pytest.mark.parametrize("second, code", [
    (1.0, 0),
    # our second run answered otherwise: the old rows compared the last answer written alone
    (1.001, 1),
])
def test_static_rows_need_one_answer_in_every_run_of_ours(monkeypatch, tmp_path, capsys, second, code):
    import _default_call
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "elasticity").write_text("")
    calls = {}

    def answer(kind):
        calls[kind] = calls.get(kind, 0) + 1
        return U * (second if calls[kind] == 1 else 1.0)  # the first run the other, the last as before

    def driver(exe, size, mode, t, extra):
        if mode == "deck":
            with open(extra[1], "w") as f:
                f.write("*NODE\n*ELEMENT, TYPE=C3D8, ELSET=E\n*STEP\n*STATIC\n*END STEP\n")
            return {}
        np.savetxt(extra[1], answer(mode))
        return {"wall": 1.0, "solver": "direct", "peak_mb": 10}

    def user_call(build, case, size, t, out):
        _default_call.save_u(out, answer("default"))
        return {"wall": 1.0, "solve_s": 0.5, "solver": "direct", "peak_mb": 10}
    monkeypatch.setattr(bench_static, "driver", driver)
    monkeypatch.setattr(bench_static, "ccx_run", lambda deck, t, folder: (9.0, U))
    monkeypatch.setattr(bench_static, "ccx_iterative", lambda deck, t, folder, u, agree: (30.0, 0.0, True))
    monkeypatch.setattr(_default_call, "run", user_call)
    monkeypatch.setattr(bench_static, "part_rows", lambda *a: False)
    monkeypatch.setattr(sys, "argv", ["bench_static.py", "--build", str(tmp_path), "--threads", "1",
                                      "--methods", "direct", "--repeat", "2"])
    assert bench_static.main() == code
    out = capsys.readouterr().out
    assert out.count("NOT the same answer in every run") == 2 * code  # the solver's row and the user's


def test_modal_part_row_leaves_out_runs_the_free_memory_sent_off_the_factor(monkeypatch, tmp_path, capsys):
    import _part_call
    import bench_modal

    f = [10.0, 20.0]
    runs = iter([({"wall": 1.0, "freqs": f, "timing": FACTORED}),
                 ({"wall": 30.0, "freqs": [10.0, 20.5], "timing": ITERATIVE}),
                 ({"wall": 29.0, "freqs": [10.0, 20.5], "timing": ITERATIVE}),
                 ({"wall": 31.0, "freqs": [10.0, 20.5], "timing": ITERATIVE})])

    def run(build, analysis, msh, t, modes):
        return dict(next(runs), peak_mb=100, free_mb=3000)
    monkeypatch.setattr(_part_call, "run", run)
    monkeypatch.setattr(_part_call, "deck", lambda build, msh, deck, analysis, modes: 6)
    monkeypatch.setattr(bench_modal, "ccx_frequencies", lambda tmp, modes, eigen, t: (20.0, f))
    # one run of two factored: judged on it; then a row of none: fails
    assert bench_modal.part_rows("build", str(tmp_path / "part.msh"), [1, 4], 2, 2, 1e-4)
    first, second = capsys.readouterr().out.splitlines()[-2:]
    assert "0.050" in first and "left out" in first and "NOT" not in first
    assert "no run of the factor's path" in second and "NOT met" in second


@pytest.mark.parametrize("ext", ["pdf", "svg"])
def test_export_view_pages_read_for_what_they_draw(tmp_path, ext):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    rng = np.random.default_rng(3)

    def save(name, n):
        fig, ax = plt.subplots()
        if n:
            art = ax.tripcolor(rng.random(n), rng.random(n), rng.random(n), shading="gouraud")
            fig.colorbar(art, ax=ax)
        ax.set_title("von Mises stress")
        path = str(tmp_path / f"{name}.{ext}")
        fig.savefig(path, format=ext)
        plt.close(fig)
        return {"bytes": os.path.getsize(path), "shape": bench_export._shape(path),
                "drawn": bench_export._drawn(path), "ink": None}

    bare, view, blank = save("bare", 2000), save("view", 2000), save("blank", 0)
    label = "2D view " + ext.upper()
    assert bench_export._page(bare["shape"]) == (461, 346)
    assert bench_export.unlike_files(label, view, bare) is None
    assert "drew little" in bench_export.unlike_files(label, blank, bare)


def _lines():
    return {"visible": [[[0.0, 0.0], [1.0, 0.0]]], "tangent": [[[0.0, 1.0], [1.0, 1.0]]],
            "hidden": [[[0.0, 0.5], [1.0, 0.5]]]}


def _moved(kind):
    lines = _lines()
    lines[kind][0][1][1] += 1e-6
    return lines


@pytest.mark.parametrize("theirs, why", [
    (_lines(), None),
    (_moved("hidden"), "hidden lines differ"),
    (_moved("tangent"), "tangent lines differ"),
    (dict(_lines(), hidden=[]), "hidden lines 1 against 0"),
    # a hidden piece drawn visible by the other: as many lines, other types
    (dict(_lines(), visible=_lines()["hidden"], hidden=_lines()["visible"]), "differ"),
])
def test_drawing_projections_compared_line_by_line(theirs, why):
    got = bench_drawing.projections_unlike(_lines(), theirs)
    assert (got is None) if why is None else (why in got), got


def test_drawing_projections_that_hide_nothing_compare_nothing():
    lines = dict(_lines(), hidden=[])
    assert "compare nothing" in bench_drawing.projections_unlike(lines, lines)


RIGHT, OFF = (-4.03e6, 2.80e7), (-4.03e6, 2.95e7)


@pytest.mark.parametrize("our_runs, ccx_runs, serial, ratio, missed", [
    # the fastest of each, ours 1.0 over CalculiX's 20.0
    ([(1.5, RIGHT), (1.0, RIGHT), (1.2, RIGHT)], [(25.0, RIGHT), (20.0, RIGHT), (30.0, RIGHT)], (60.0, RIGHT),
     "ratio 0.050", []),
    # ...where its serial run was the faster, no ratio, also with every answer alike (the old bench
    # ran no serial run there and gave 0.050)
    ([(1.5, RIGHT), (1.0, RIGHT), (1.2, RIGHT)], [(25.0, RIGHT), (20.0, RIGHT), (30.0, RIGHT)], (15.0, RIGHT),
     "slower on more threads than on one (15.000 s): no ratio",
     ["punch: time against CalculiX (CalculiX ran slower on more threads than on one (15.000 s))"]),
    # CalculiX's fastest run answered otherwise than its others: its serial run decides, and
    # its time is that of its fastest run with the serial answer (the old bench compared its
    # last run's forces beside its fastest run's time)
    ([(1.5, RIGHT), (1.0, RIGHT), (1.2, RIGHT)], [(25.0, RIGHT), (10.0, OFF), (30.0, RIGHT)], (60.0, RIGHT),
     "ratio 0.040", []),
    # ...and where the serial run has the off forces, the answers differ
    ([(1.5, RIGHT), (1.0, RIGHT), (1.2, RIGHT)], [(25.0, RIGHT), (10.0, OFF), (30.0, RIGHT)], (60.0, OFF),
     "no ratio", ["punch: time against CalculiX (the forces differ)"]),
    # ...and where the serial run was faster than its threaded run with those forces, no ratio
    # is taken to the threaded one (the old bench gave 0.040 against 25.0 s, its serial 20.0 s)
    ([(1.5, RIGHT), (1.0, RIGHT), (1.2, RIGHT)], [(25.0, RIGHT), (10.0, OFF), (30.0, RIGHT)], (20.0, RIGHT),
     "slower on more threads than on one (20.000 s): no ratio",
     ["punch: time against CalculiX (CalculiX ran slower on more threads than on one (20.000 s))"]),
    # our fastest run answered otherwise than our first
    ([(1.5, RIGHT), (0.5, OFF), (1.2, RIGHT)], [(25.0, RIGHT), (20.0, RIGHT), (30.0, RIGHT)], None, "no ratio",
     ["punch: time against CalculiX (our runs gave other forces)"]),
    # a failed CalculiX run ends the row's turns
    ([(1.5, RIGHT), (1.0, RIGHT)], [(25.0, RIGHT), (3.0, None)], None, "no ratio",
     ["punch: time against CalculiX (CalculiX failed)"]),
    # its serial run failed: no serial time, no ratio (the old bench: 0.050, met)
    ([(1.5, RIGHT), (1.0, RIGHT), (1.2, RIGHT)], [(25.0, RIGHT), (20.0, RIGHT), (30.0, RIGHT)], (5.0, None),
     "CalculiX's serial run failed: no ratio", ["punch: time against CalculiX (CalculiX's serial run failed)"]),
])
def test_contact_rows_compare_each_codes_fastest_run_by_its_own_forces(monkeypatch, capsys, our_runs, ccx_runs,
                                                                         serial, ratio, missed):
    import bench_contact
    order, mine, theirs = [], iter(our_runs), iter(ccx_runs)

    def our_run(code, npz, env, title=None):
        order.append("ours")
        seconds, (fx, fz) = next(mine)
        return seconds, {"per_increment": 7.0, "fx": fx, "fz": fz}

    def ccx_forces(folder, job, threads):
        order.append("ccx" if threads != 1 else "ccx serial")
        wall, f = next(theirs) if threads != 1 else serial
        return wall, None if f is None else (-f[0], 0.0, -f[1])
    monkeypatch.setattr(bench_contact, "our_run", our_run)
    monkeypatch.setattr(bench_contact, "ccx_forces", ccx_forces)
    monkeypatch.setattr(bench_contact, "friction_deck", lambda *args: None)
    monkeypatch.setattr(bench_contact, "MISSED", [])
    bench_contact.friction_row("punch", 0.2, 0.1, 3, 4, True, 3)
    # the serial run once a row, where the row's runs got as far as being compared
    assert order == ["ours", "ccx"] * len(ccx_runs) + (["ccx serial"] if serial else [])
    assert bench_contact.MISSED == missed
    assert ratio in capsys.readouterr().out


@pytest.mark.parametrize("mine, theirs, why", [
    ((-2.0e3, 5.0e4), (-2.01e3, 5.02e4), ""),
    # bodies that never touched in either code: no force at all agreed, and a ratio was taken
    ((0.0, 0.0), (0.0, 0.0), "more than 1% apart"),
    # an infinite force of ours lay within 1% of anything
    ((-2.0e3, math.inf), (-2.0e3, 5.0e4), "more than 1% apart"),
    ((-2.0e3, math.nan), (-2.0e3, 5.0e4), "more than 1% apart"),
])
def test_contact_forces_agree_only_where_both_are_forces(mine, theirs, why):
    import bench_contact
    got = bench_contact.judged([(1.0, mine), (1.2, mine)], [(20.0, theirs), (25.0, theirs)], threads=1)
    assert got[3] == why


def _mesh_io_stand_ins(monkeypatch, tmp_path, child):
    """The mesh I/O bench with ``child`` for the processes it times, a driver and gmsh."""
    msh = tmp_path / "box.msh"
    msh.write_text("")
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "mesh_io").write_text("")
    monkeypatch.setattr(bench_mesh_io, "child", child)
    monkeypatch.setattr(bench_mesh_io, "make_mesh", lambda folder, h: str(msh))
    monkeypatch.setattr(bench_mesh_io, "run_driver", lambda *a: {"read": 0.01, "parse": 0.01, "write": 0.01,
                                                                  "total": 0.03})
    monkeypatch.setattr(bench_mesh_io, "tetrahedra", lambda path: (PTS, TETS))
    monkeypatch.setattr(bench_mesh_io.shutil, "which", lambda name: "/usr/bin/gmsh")


@pytest.mark.parametrize("meshio_default_s, code, way", [
    # meshio's own defaults (binary) are its faster way to the same mesh: the goal is against them
    (0.10, 1, "its defaults, binary"),
    (0.30, 0, "ASCII like ours"),
])
def test_mesh_io_goal_against_meshios_faster_way(monkeypatch, tmp_path, capsys, meshio_default_s, code, way):
    runs = {"ours": {"read": 0.02, "write": 0.015, "total": 0.035, "nodes": 4, "cells": 1},
            "same": {"read": 0.15, "write": 0.058, "total": 0.208},
            "default": {"read": 0.09, "write": 0.01, "total": meshio_default_s}}

    def child(code, *args):
        return dict(runs["ours" if code == bench_mesh_io.OURS else args[-1]])
    _mesh_io_stand_ins(monkeypatch, tmp_path, child)
    monkeypatch.setattr(sys, "argv", ["bench_mesh_io.py", "--build", str(tmp_path), "--quick"])
    assert bench_mesh_io.main() == code
    assert f"faster way ({way})" in capsys.readouterr().out


@pytest.mark.parametrize("second_file, code", [
    ("4 points 1 tetrahedron", 0),
    # our second run wrote another file: the old bench compared the last run's file alone
    ("4 points 0 tetrahedra", 1),
])
def test_mesh_io_runs_of_ours_write_one_file(monkeypatch, tmp_path, capsys, second_file, code):
    written = []

    def child(code, *args):
        if code != bench_mesh_io.OURS:
            return {"read": 0.15, "write": 0.058, "total": 0.208}
        written.append(args[2])
        with open(args[2], "w") as f:
            f.write("4 points 1 tetrahedron" if len(written) == 1 else second_file)
        return {"read": 0.02, "write": 0.015, "total": 0.035, "nodes": 4, "cells": 1}
    _mesh_io_stand_ins(monkeypatch, tmp_path, child)
    monkeypatch.setattr(sys, "argv", ["bench_mesh_io.py", "--build", str(tmp_path)])
    assert bench_mesh_io.main() == code
    assert len(written) == 2
    assert ("our run 2 of 2 wrote another file" in capsys.readouterr().err) == bool(code)


def _cube_display_mesh():
    from qorvane import drawing
    X = np.array([[x, y, z] for z in (0, 1) for y in (0, 1) for x in (0, 1)], float)
    quads = {1: (0, 2, 3, 1), 2: (4, 5, 7, 6), 3: (0, 1, 5, 4), 4: (2, 6, 7, 3), 5: (0, 4, 6, 2), 6: (1, 3, 7, 5)}
    return drawing.ModelMesh(X, {}, {t: np.array([[a, b, c], [a, c, d]]) for t, (a, b, c, d) in quads.items()})


@pytest.mark.parametrize("pick_drops_a_face, code, says", [
    (False, 0, "each code in processes of its own"),
    # a face pick that finds other flat faces than the loop: no ratio
    (True, 1, "other flat faces"),
])
def test_designtree_codes_run_in_processes_of_their_own_on_one_mesh(monkeypatch, capsys, pick_drops_a_face,
                                                                     code, says):
    import contextlib
    import io
    import types
    import bench_designtree
    from qorvane import geometry
    order = []
    real_flat_faces = bench_designtree.T.flat_faces

    def flat_faces(mm):
        found = real_flat_faces(mm)
        return {k: v for k, v in found.items() if k != 6} if pick_drops_a_face else found

    def run(cmd, **kw):
        # the child as its own process would run it: only the mesh file it is handed
        assert cmd[1] == bench_designtree.__file__.replace(".pyc", ".py") and cmd[2] == "--side"
        order.append(cmd[3])
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            bench_designtree.side(*cmd[3:6])
        return types.SimpleNamespace(returncode=0, stdout=out.getvalue(), stderr="")
    monkeypatch.setattr(bench_designtree.subprocess, "run", run)
    monkeypatch.setattr(bench_designtree.T, "flat_faces", flat_faces)
    monkeypatch.setattr(geometry, "find_gmsh", lambda: "/usr/bin/gmsh")
    monkeypatch.setattr(bench_designtree.D, "part_geometry", lambda g: None)
    monkeypatch.setattr(bench_designtree.D, "model_mesh", lambda part, size: _cube_display_mesh())
    monkeypatch.setattr(bench_designtree, "GOAL", 0.0)
    monkeypatch.setattr(sys, "argv", ["bench_designtree.py", "--quick"])
    assert bench_designtree.main() == code
    assert order == ["pick", "loop"] * 2
    assert says in capsys.readouterr().out


@pytest.mark.parametrize("first_top, code, says", [
    (-1e-3, 0, "ratio (qordyn / plain numpy): 3.00"),
    # the engine's slower first run answered otherwise: the old bench judged its fastest alone
    (-1.2e-3, 1, "the engine's runs gave 2 answers"),
])
def test_qordyn_codes_alternate_and_each_keeps_its_fastest_run(monkeypatch, capsys, first_top, code, says):
    import bench_qordyn
    order = []
    seconds = {"qordyn": iter([2.0, 1.0]), "numpy": iter([3.0, 4.0])}
    tops = {"qordyn": iter([first_top, -1e-3]), "numpy": iter([-1e-3, -1e-3])}

    def child(code, cubes, steps):
        order.append(code)
        return {"seconds": next(seconds[code]), "steps": steps, "elements": 1000, "nodes": 300, "dt": 1e-5,
                "top": next(tops[code])}
    monkeypatch.setattr(bench_qordyn, "child", child)
    monkeypatch.setattr(sys, "argv", ["bench_qordyn.py", "--quick"])
    assert bench_qordyn.main() == code
    # run at its defaults, the bench takes each code twice, in turn
    assert order == ["qordyn", "numpy"] * 2
    assert says in capsys.readouterr().out


def test_qordyn_times_the_users_call_at_its_default_frames(monkeypatch, capsys):
    # a run of 10 frames skipped the stress samples of the 60 a user's run keeps (0.6 s
    # against 0.9 s at the quick size)
    import inspect
    import bench_qordyn
    from qorvane.qordyn import Scene
    calls, run = [], Scene.run

    def spy(self, duration, *args, **kwargs):
        calls.append(inspect.signature(run).bind(self, duration, *args, **kwargs).arguments.get("frames"))
        return run(self, duration, *args, **kwargs)
    monkeypatch.setattr(Scene, "run", spy)
    bench_qordyn.side("qordyn", (2, 2, 2), 5)
    assert calls == [None]  # the default: nothing given
    assert bench_qordyn.FRAMES == inspect.signature(run).parameters["frames"].default
    # the reference, keeping the same frames, still moves the box as the engine does
    s = bench_qordyn.scene((2, 2, 2))
    x, _ = bench_qordyn.reference(s, 5, s.time_step())
    engine = bench_qordyn.scene((2, 2, 2)).run(5 * s.time_step()).X[-1] - s._X[0]
    assert np.abs(x - s._X[0] - engine).max() <= 1e-3 * np.abs(engine).max()
    capsys.readouterr()


class _Root:
    """A Tk root's timers and event loop, for a bench's measuring code."""

    def __init__(self):
        self.jobs, self.made = {}, 0

    def after(self, ms, f):
        self.made += 1
        self.jobs[self.made] = f
        return self.made

    def after_cancel(self, job):
        self.jobs.pop(job, None)

    def update(self):
        for job in list(self.jobs):
            self.jobs.pop(job)()

    def update_idletasks(self):
        pass


def _sheet_workspace(order, scene, draw=None):
    """A Drawing workspace's sheet of two items, for the sheet benches' measuring code: its
    steps noted in ``order``, its canvas's scene ``scene``, its full redraw ``draw``; ``bare``
    stands in for the bare anchors' processes."""
    import types
    import _bare
    items = {1: ("line", [0.0, 0.0, 5.0, 5.0], None), 2: ("text", [3.0, 4.0], "A")}
    line = {"p1": [-1.0, -1.0], "p2": [1.0, 1.0]}

    def event_generate(pattern, x, y):  # the canvas's bindings of the middle button
        e = types.SimpleNamespace(x=x, y=y)
        if pattern == "<ButtonPress-2>":
            surface._press = {"kind": "pan", "x": x, "y": y}
        elif pattern == "<B2-Motion>":
            surface._motion(e)
        elif pattern == "<ButtonRelease-2>":
            surface._press = None
    canvas = types.SimpleNamespace(
        type=lambda i: items[i][0], coords=lambda i: list(items[i][1]),
        itemcget=lambda i, key: items[i][2], find_all=lambda: list(items),
        scene=lambda tag: scene, event_generate=event_generate)

    def motion(e):  # the drawing moved as far as the pointer
        p = surface._press
        if p is None:
            return
        d = (e.x - p["x"], e.y - p["y"])
        p["x"], p["y"] = e.x, e.y
        items[1] = ("line", [v + d[k % 2] for k, v in enumerate(items[1][1])], None)

    def end_grip(at):
        order.append("grip")
        line["p2"] = list(at)
    surface = types.SimpleNamespace(
        draw=draw or (lambda: order.append("draw")), _press=None, _motion=motion, _tk_ev=lambda e, k: e,
        find=lambda n: line, _start_grip=lambda *a: None, _end_grip=end_grip, _redraw_job=None,
        _part_prep=None)

    def child(code, data):
        order.append("bare canvas" if code == _bare.CANVAS else "bare copy")
        return {"seconds": 0.001, "items": len(data[0]) if code == _bare.CANVAS else 0}
    return types.SimpleNamespace(surface=surface, canvas=canvas, engine=types.SimpleNamespace(selection=[]),
                                 doc={"entities": [line]}, after_cancel=lambda job: None, bare=child)


def test_sheet_benches_time_their_bare_anchors_in_processes_of_their_own_in_turn(monkeypatch, capsys):
    # the bare canvas and the bare deep copy were timed inside the window's process, once
    # after the window's runs
    import types
    import _bare
    import bench_sheetdesk
    order = []
    ds = _sheet_workspace(order, types.SimpleNamespace(pending=False))
    monkeypatch.setattr(_bare, "_child", ds.bare)
    assert bench_sheetdesk.measure(_Root(), ds, [], 1, lambda: None, beat_seconds=0.05)
    # then the redraw a timer asks for, inside the heartbeat
    assert order == ["draw", "bare canvas", "draw", "bare canvas", "grip", "bare copy", "grip", "bare copy",
                     "draw"]
    assert "(2 items each)" in capsys.readouterr().out


@pytest.mark.parametrize("pan_by, presses, met", [
    (1.0, True, True),
    # the pan moved the drawing, but half as far as the pointer
    (0.5, True, False),
    # the middle button's press started no pan (the old bench set the press record itself)
    (1.0, False, False),
])
def test_sheet_bench_pan_counts_only_a_drawing_moved_as_far_as_the_pointer(monkeypatch, capsys, pan_by,
                                                                           presses, met):
    import types
    import _bare
    import bench_sheetdesk
    ds = _sheet_workspace([], types.SimpleNamespace(pending=False))
    monkeypatch.setattr(_bare, "_child", ds.bare)
    real, send = ds.surface._motion, ds.canvas.event_generate

    def motion(e):
        p = ds.surface._press
        if p is not None:
            e = types.SimpleNamespace(x=p["x"] + (e.x - p["x"]) * pan_by, y=p["y"] + (e.y - p["y"]) * pan_by)
        real(e)
    ds.surface._motion = motion
    ds.canvas.event_generate = lambda pattern, **at: (presses or pattern != "<ButtonPress-2>") and send(pattern, **at)
    assert bench_sheetdesk.measure(_Root(), ds, [], 2, lambda: None, beat_seconds=0.05) == met
    assert ("not timed as meant: the pan steps" in capsys.readouterr().out) == (not met)


@pytest.mark.parametrize("put_down, met", [
    (lambda line, at: line.update(p2=list(at)), True),
    # the end moved, but not where it was dragged
    (lambda line, at: line.update(p2=[v - 0.25 for v in at]), False),
    # the end put down, the other end moved with it
    (lambda line, at: line.update(p2=list(at), p1=[0.0, 0.0]), False),
    # the other end moved in the record's own list (the bench kept that list, not its values)
    (lambda line, at: (line["p1"].__setitem__(0, line["p1"][0] + 1.0), line.update(p2=list(at))), False),
])
def test_sheet_bench_grip_edit_counts_only_an_end_put_where_dragged(monkeypatch, capsys, put_down, met):
    import types
    import _bare
    import bench_sheetdesk
    ds = _sheet_workspace([], types.SimpleNamespace(pending=False))
    monkeypatch.setattr(_bare, "_child", ds.bare)
    line = ds.surface.find(1)
    ds.surface._end_grip = lambda at: put_down(line, at)
    assert bench_sheetdesk.measure(_Root(), ds, [], 2, lambda: None, beat_seconds=0.05) == met
    assert ("not timed as meant: the grip edit" in capsys.readouterr().out) == (not met)


def test_sheet_benches_heartbeat_holds_the_redraws_last_slice(monkeypatch, capsys):
    # a sliced redraw that outlasted the heartbeat's stretch ended the measuring with its last
    # slice: the gap that held it (0.15 s here, over the 0.1 s goal) was never taken
    import time
    import types
    import _bare
    import bench_sheetdesk
    root, scene = _Root(), types.SimpleNamespace(pending=False)

    def draw():
        scene.pending = True
        slices = [0.0] * 3 + [0.15]

        def step():
            time.sleep(slices.pop(0))
            if slices:
                root.after(1, step)
            else:
                scene.pending = False
        root.after(1, step)
    ds = _sheet_workspace([], scene, draw)
    monkeypatch.setattr(_bare, "_child", ds.bare)

    def settle():  # the timed redraws' slices run to their end
        for _ in range(5):
            root.update()
    assert not bench_sheetdesk.measure(root, ds, [], 1, settle, beat_seconds=0.01)
    beat = capsys.readouterr().out.split("largest gap ")[1]
    assert float(beat.split()[0]) >= 150 and beat.rstrip().endswith("MISSED)")


@pytest.mark.parametrize("moves, code", [
    (True, 0),
    # a drag step that left the corner where it was solved nothing: no step timed
    (False, 1),
])
def test_sketch_editor_bench_times_its_bare_canvas_in_a_process_of_its_own_in_turn(monkeypatch, capsys, moves, code):
    # the bare canvas drew into the editor's own canvas, inside the window's process
    import types
    import _bare
    import _mainwin
    import bench_planesketch
    order = []
    items = {1: ("line", [0.0, 0.0, 5.0, 5.0]), 2: ("oval", [1.0, 1.0, 3.0, 3.0])}

    class Editor:
        def __init__(self, sk):
            self.sk, self.selection, self._drag = sk, [], None
            self.canvas = types.SimpleNamespace(
                find_all=lambda: list(items), type=lambda i: items[i][0], coords=lambda i: items[i][1],
                itemcget=lambda i, key: "", winfo_width=lambda: 800, winfo_height=lambda: 600)

        def redraw(self):
            order.append("redraw")

        def fit(self):
            pass

        def to_screen(self, xy):
            return 10.0, 10.0

        def _drag_to(self, pid, target):
            targets.append(tuple(target))
            if moves:
                point = next(e for e in self.sk["entities"] if e["id"] == pid)
                point["x"], point["y"] = (float(v) for v in target)

        def _motion(self, e):
            pass

        def on_finish(self, kept):
            pass

        def build_panel(self, inner):
            pass

        def relations_of_selection(self):
            return []
    targets = []
    design = types.SimpleNamespace(editor=None)
    design.edit_sketch = lambda sk, name, plane, done: setattr(design, "editor", Editor(sk))
    app = types.SimpleNamespace(workspaces=types.SimpleNamespace(design=design),
                                form=types.SimpleNamespace(clear=lambda: None, inner=None))
    root = types.SimpleNamespace(update=lambda: None, destroy=lambda: None)
    monkeypatch.setattr(_mainwin, "design_window", lambda geometry: (root, app))

    def child(code, data):
        order.append("bare canvas")
        return {"seconds": 0.001, "items": len(data[0])}
    monkeypatch.setattr(_bare, "_child", child)
    monkeypatch.setattr(sys, "argv", ["bench_planesketch.py", "--quick"])
    assert bench_planesketch.main() == code
    assert order[:3 * 3 + 2] == ["redraw"] * 3 + ["bare canvas"] + ["redraw"] * 3 + ["bare canvas"] + ["redraw"] * 3
    out = capsys.readouterr().out
    assert "ratio" in out and ("no drag step timed" in out) == (not moves)
    # each timed drag step goes somewhere new: a step to where the point already is solves nothing
    assert len(targets) == 3 and len(set(targets)) == 3


_LINES = [["line", [10.0, 10.0], [200.0, 10.0]], ["line", [200.0, 10.0], [200.0, 150.0]]]


_WHOLE = {"missing": 0, "foreign": 0}


@pytest.mark.parametrize("second_import, second_made, code, second", [
    (11, [_LINES, [], _LINES], 0, {}),
    # the window's second run left the import short: its faster rows are of no whole import
    (10, [_LINES, [], _LINES], 1, {}),
    # its LINE command took the second point typed as the first: no command of the lines typed
    (11, [[["line", [200.0, 10.0], [200.0, 150.0]]], [], [["line", [200.0, 10.0], [200.0, 150.0]]]], 1, {}),
    # its undo left the lines in place
    (11, [_LINES, _LINES, _LINES + _LINES], 1, {}),
    # as many records as the drawing's, but one of them not where the file has it
    (11, [_LINES, [], _LINES], 1, {"import faults": {"missing": 1, "foreign": 1}}),
    # its pan moved nothing
    (11, [_LINES, [], _LINES], 1, {"views": [[1.0, 0.0, 0.0]] * 4}),
])
def test_drafting_codes_run_in_turn_and_keep_each_rows_fastest_and_worst_stall(monkeypatch, capsys, second_import,
                                                                                second_made, code, second):
    import json
    import bench_drafting
    order, imported, made = [], iter([11, second_import]), iter([[_LINES, [], _LINES], second_made])
    extra = iter([{}, second])
    cpu = {"window": iter([0.05, 0.04]), "bare": iter([0.002, 0.003])}

    def child(script, cpu_no, *args):
        which = "window" if script == bench_drafting.WINDOW else "bare"
        order.append(which)
        t = next(cpu[which])
        rec = {row: {"wall": t, "cpu": t, "items": 11} for row in bench_drafting.ROWS}
        if which == "window":
            rec.update({"view": [1.0, 0.0, 0.0], "changes taken": 3, "records imported": next(imported),
                        "made": next(made), "import faults": _WHOLE, "views": _VIEWS})
            rec.update(next(extra))
        json.dump(rec, open(args[-2] if which == "window" else args[-1], "w"))
    monkeypatch.setattr(bench_drafting, "child", child)
    missed = bench_drafting.one_size(10, 1, 0)
    assert order == ["window", "bare"] * 2
    assert (missed == []) == (code == 0)
    out = capsys.readouterr().out.splitlines()
    # each row the fastest of each code, 0.04 over 0.002; the window's longest blocks its slowest
    assert all(("25.00" if row in bench_drafting.STALLS else "20.00") in next(line for line in out
                                                                             if line.startswith(row))
               for row in bench_drafting.ROWS)


def _zoom(v, f):  # a view zoomed by f about the pointer at (800, 500)
    return [v[0] * f, 800 - (800 - v[1]) * f, 500 + (v[2] - 500) * f]


def _pan(v, dx):
    return [v[0], v[1] + dx, v[2]]


# the views of a run: before the notches in, after them, after the pan, after the notches out
_V0 = [0.77, 88.6, 638.5]
_V1 = _zoom(_V0, 1.2 ** 4)
_VIEWS = [_V0, _V1, _pan(_V1, 200), _zoom(_pan(_V1, 200), 1.2 ** -4)]


@pytest.mark.parametrize("views, says", [
    (_VIEWS, []),
    # a zoom about the canvas's corner, not the pointer
    ([_V0, [_V1[0], 88.6, 638.5], _pan([_V1[0], 88.6, 638.5], 200), _zoom(_pan([_V1[0], 88.6, 638.5], 200), 1.2 ** -4)],
     ["the zoom in moved the point under the pointer"]),
    # the wheel notches changed nothing: no zoom timed
    ([_V0, _V0, _pan(_V0, 200), _pan(_V0, 200)], ["the zoom in did not enlarge the drawing"]),
    # out by less than in
    (_VIEWS[:3] + [_zoom(_VIEWS[2], 1 / 1.1)], ["the zoom out was not the zoom in undone"]),
    # the pan moved nothing
    ([_V0, _V1, _V1, _zoom(_V1, 1.2 ** -4)], ["the pan moved the drawing by (0, 0) px at scale 1, not by (200, 0) px"]),
    (None, ["no views recorded"]),
])
def test_drafting_view_steps_count_only_what_the_pointer_asked(views, says):
    import bench_drafting
    assert bench_drafting.view_faults(views) == says


def _moved(ents):
    ents[0]["p2"] = [ents[0]["p2"][0] + 1.0, ents[0]["p2"][1]]
    return ents


def _renamed(ents):
    ents[-1]["text"] = "T9"
    return ents


@pytest.mark.parametrize("change, faults", [
    # the drawing's own records, in another order and with what the reader adds
    (lambda ents: [dict(e, angle=0.0) for e in reversed(ents)], (0, 0)),
    (_moved, (1, 1)),
    (_renamed, (1, 1)),
    (lambda ents: ents[1:], (1, 0)),
    (lambda ents: ents + ents[:1], (0, 1)),
    # a drawing taken in inches: every record off
    (lambda ents: [dict(e, p1=[v * 25.4 for v in e["p1"]]) if e["type"] == "line" else e for e in ents], (10, 10)),
])
def test_drafting_import_check_names_records_not_of_the_drawing(change, faults):
    import copy
    import bench_drafting
    got = bench_drafting.import_faults(change(copy.deepcopy(bench_drafting.drawing(10, 1))), 10, 1)
    assert (got["missing"], got["foreign"]) == faults


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display")
def test_drafting_window_times_the_imports_own_part_on_the_tk_thread(tmp_path, monkeypatch):
    # the real window on a drawing of 11 records, its import asked for as the bench asks; the
    # import's own part on the Tk thread stood in for by 0.3 s of CPU before the real one: the
    # old bench called it outside every callback and its longest block was a few ms
    import json
    import bench_drafting
    (tmp_path / "sitecustomize.py").write_text(
        "import time\n"
        "from qorvane.gui import sheetdesk\n"
        "real = sheetdesk.DrawingSheet.import_dxf\n"
        "def import_dxf(self, *a, **k):\n"
        "    t = time.thread_time()\n"
        "    while time.thread_time() - t < 0.3:\n"
        "        pass\n"
        "    return real(self, *a, **k)\n"
        "sheetdesk.DrawingSheet.import_dxf = import_dxf\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), bench_drafting.ROOT]))
    dxf, out = str(tmp_path / "d.dxf"), str(tmp_path / "w.json")
    bench_drafting.write_dxf(dxf, bench_drafting.drawing(10, 1))
    bench_drafting.child(bench_drafting.WINDOW, max(os.sched_getaffinity(0)), 10, 1, out, dxf)
    rec = json.load(open(out))
    assert rec["DXF import, longest block"]["cpu"] >= 0.3
    assert rec["records imported"] == 11 and rec["import faults"] == {"missing": 0, "foreign": 0}


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display")
@pytest.mark.parametrize("press, fault", [
    # the middle button's press stopped starting a pan: the old bench set the pan's press
    # record itself and timed a pan no pointer could make
    ("    if e.button == 2:\n        return\n", "the pan moved the drawing by (0, 0) px"),
    # the press grew 0.3 s of CPU: the old bench never timed the press
    ("    if e.button == 2:\n        t = time.thread_time()\n"
     "        while time.thread_time() - t < 0.3:\n            pass\n", "slow"),
], ids=["press-starts-no-pan", "slow-press"])
def test_drafting_window_pans_and_zooms_through_the_canvas_bindings(tmp_path, monkeypatch, press, fault):
    # the real window on a drawing of 11 records, the middle button's press changed in the
    # handler its binding calls
    import json
    import bench_drafting
    (tmp_path / "sitecustomize.py").write_text(
        "import time\n"
        "from qorvane.gui import _sheetcanvas\n"
        "real = _sheetcanvas.SheetSurface._press_event\n"
        "def _press_event(self, e):\n" + press +
        "    return real(self, e)\n"
        "_sheetcanvas.SheetSurface._press_event = _press_event\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), bench_drafting.ROOT]))
    dxf, out = str(tmp_path / "d.dxf"), str(tmp_path / "w.json")
    bench_drafting.write_dxf(dxf, bench_drafting.drawing(10, 1))
    bench_drafting.child(bench_drafting.WINDOW, max(os.sched_getaffinity(0)), 10, 1, out, dxf)
    rec = json.load(open(out))
    faults = bench_drafting.view_faults(rec["views"])
    if fault == "slow":
        assert rec["pan 200 px"]["cpu"] >= 0.3 and faults == []
    else:
        assert any(f.startswith(fault) for f in faults), faults


def _drafting_window(b, tmp):
    b.write_dxf(str(tmp / "d.dxf"), b.drawing(10, 1))
    b.child(b.WINDOW, max(os.sched_getaffinity(0)), 10, 1, str(tmp / "w.json"), str(tmp / "d.dxf"))


def _verdict_made(done):
    """``done``, a bench's finished process, once it timed its rows: its goal met, or only
    missed ("SLOW")."""
    assert done.returncode == 0 or done.stdout.rstrip().endswith("SLOW"), done.stdout + done.stderr
    return done


# the windows the benches time, each made by its bench in a process of its own, and the
# window's method the bench's first timed step calls
_BENCH_WINDOWS = {
    "drafting": (_drafting_window, "qorvane.gui._sheetcanvas:SheetSurface.zoom_extents"),
    # the window as its benches get it (each times its own steps after that)
    "main_window": (lambda b, tmp: b.subprocess.run(
        [sys.executable, "-c", "import gc, os, _mainwin; _mainwin.main_window('800x600'); "
         "open(os.environ['FROZEN_OUT'], 'w').write(str(gc.get_freeze_count()))"], check=True), None),
    # its goal may be missed on a loaded machine: only a run that timed nothing fails
    "rebuild": (lambda b, tmp: _verdict_made(b.subprocess.run(
        [sys.executable, os.path.join(b.HERE, "bench_rebuild.py"), "--repeat", "1"],
        capture_output=True, text=True)), "qorvane.gui.app:App.set_theme"),
}


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display")
@pytest.mark.parametrize("bench", sorted(_BENCH_WINDOWS))
def test_bench_windows_keep_the_start_up_out_of_the_collectors_walks(tmp_path, monkeypatch, bench):
    # the launcher freezes what the window's start-up made (some 300,000 objects); a bench
    # window without it timed a full collection of them (80-100 ms of the Tk thread) inside
    # whichever row it fell in: the drafting bench's 0.1 s rows missed by it
    import bench_drafting
    run, at = _BENCH_WINDOWS[bench]
    if at is not None:
        module, method = at.split(":")
        cls, name = method.split(".")
        (tmp_path / "sitecustomize.py").write_text(
            "import gc, importlib, os\n"
            f"cls = getattr(importlib.import_module({module!r}), {cls!r})\n"
            f"real = getattr(cls, {name!r})\n"
            "def first(self, *a, **k):\n"
            "    path = os.environ['FROZEN_OUT']\n"
            "    if not os.path.exists(path):\n"
            "        open(path, 'w').write(str(gc.get_freeze_count()))\n"
            "    return real(self, *a, **k)\n"
            f"setattr(cls, {name!r}, first)\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), bench_drafting.HERE,
                                                      bench_drafting.ROOT]))
    monkeypatch.setenv("FROZEN_OUT", str(tmp_path / "frozen"))
    monkeypatch.setenv("QORVANE_HOME", str(tmp_path / "home"))
    run(bench_drafting, tmp_path)
    assert int((tmp_path / "frozen").read_text()) > 100_000


def test_simplefoam_iterations_stamped_from_its_own_start(monkeypatch, tmp_path):
    # the converged rows' times of simpleFoam (to the iteration where it reached its answer):
    # its environment stood in for by an rc that takes 3 s to source, which the old bench
    # counted as simpleFoam's (about 15 ms with OpenFOAM's own, beside ours' whole process)
    from bench import bench_flow
    rc = tmp_path / "bashrc"
    rc.write_text("sleep 3\necho sourced\n")
    monkeypatch.setattr(bench_flow, "FOAM_RC", str(rc))
    log, stamps = bench_flow.foam_stamped(str(tmp_path),
                                          "echo 'ExecutionTime = 0.01 s'; echo 'ExecutionTime = 0.02 s'")
    assert len(stamps) == 2 and stamps[-1] < 2.5
    assert log.splitlines() == ["ExecutionTime = 0.01 s", "ExecutionTime = 0.02 s"]


def test_shedding_times_pimplefoam_as_its_own_process(monkeypatch, tmp_path):
    # pimpleFoam stood in for by a script, its environment by an rc that takes 3 s to source
    from bench import bench_flow
    from qorvane import didari
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    (bin_dir / "pimpleFoam").write_text("#!/bin/bash\nsleep 0.05\nmkdir -p postProcessing/coeffs/0\n"
                                        "printf '# Time Cd Cl\\n0.1 1.3 0.1\\n0.2 1.4 -0.1\\n' "
                                        "> postProcessing/coeffs/0/coefficient.dat\n")
    (bin_dir / "pimpleFoam").chmod(0o755)
    rc = tmp_path / "bashrc"
    rc.write_text(f"sleep 3\nexport PATH={bin_dir}:$PATH\n")
    monkeypatch.setattr(bench_flow, "FOAM_RC", str(rc))
    monkeypatch.setattr(bench_flow, "extrude_msh", lambda src, dst, depth: ["body", "inlet", "outlet", "sides"])
    real_foam = bench_flow.foam
    monkeypatch.setattr(bench_flow, "foam", lambda folder, command: None if command.startswith("gmshToFoam")
                        else real_foam(folder, command))
    monkeypatch.setattr(bench_flow, "set_types", lambda folder, types: None)
    monkeypatch.setattr(didari, "shedding", lambda t, cd, cl, u, d: {"strouhal": 0.164, "cd_mean": 1.35,
                                                                     "periods": 3})
    settings = {"nu": 0.01, "dt": 0.1, "steps": 2, "max_outer": 3, "tol": 1e-6, "u0": (1.0, 0.0)}
    st, cd, periods, seconds = bench_flow.pimple_shedding(str(tmp_path / "case"), "mesh.msh", "Gauss linear",
                                                          settings)
    assert (st, cd, periods) == (0.164, 1.35, 3)
    assert seconds < 2.5  # the old bench counted the rc's 3 s as pimpleFoam's


def test_dambreak_times_interfoam_as_its_own_process(monkeypatch, tmp_path):
    # OpenFOAM's programs stood in for by scripts, its environment by an rc that takes 3 s to
    # source: interFoam's time is its own process's, not the shell's set-up of its environment
    # (its stand-in takes 0.05 s; the margin is for process starts on a loaded machine)
    from bench import bench_flow
    unit = 1.0 / math.sqrt(2 * 9.81 / 0.1)
    names = " ".join(f"{k * unit:.6g}" for k in (1, 2, 3))
    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    scripts = {
        "gmshToFoam": "mkdir -p constant/polyMesh\n"
                      "echo 'walls { type patch; } frontAndBack { type patch; }' > constant/polyMesh/boundary\n",
        "setFields": "true\n",
        "interFoam": f"sleep 0.05\nfor t in {names}; do mkdir -p $t\n"
                     "echo 'internalField nonuniform List<scalar> 4 (1 1 0 0);' > $t/alpha.water; done\n"
                     "echo 'Time = 0.01'\n",
        "postProcess": f"echo 'internalField nonuniform List<vector> 4 ((0.01 0.001 0) (0.03 0.001 0) "
                       f"(0.05 0.001 0) (0.07 0.001 0));' > {names.split()[-1]}/C\n",
    }
    for name, body in scripts.items():
        (bin_dir / name).write_text("#!/bin/bash\n" + body)
        (bin_dir / name).chmod(0o755)
    rc = tmp_path / "bashrc"
    rc.write_text(f"sleep 3\nexport PATH={bin_dir}:$PATH\n")
    monkeypatch.setattr(bench_flow, "FOAM_RC", str(rc))
    cpu = str(min(os.sched_getaffinity(0)))
    seconds, steps, fronts = bench_flow.interfoam_dambreak(4, 1, 0.3, 1.0, 1.0, ["taskset", "-c", cpu])
    assert seconds < 2.5
    assert steps == 1 and fronts == pytest.approx([0.4, 0.4, 0.4])


def test_contact_times_our_whole_process_less_its_meshing(tmp_path):
    import bench_contact
    npz = tmp_path / "run.npz"
    # a child that takes 0.3 s before its line, 0.1 s of it meshing, and reports a call of 0.01 s
    code = (f"import time, numpy as np; time.sleep(0.3); np.savez({str(npz)!r}, force=1.0); "
            "print('nodes 4 time 0.010 s meshing 0.100 s (the call 0.010 s)')")
    seconds, data = bench_contact.our_run(code, str(npz), dict(os.environ))
    assert 0.2 <= seconds < 5.0 and float(data["force"]) == 1.0


@pytest.mark.parametrize("second_every, code", [
    (None, 0),
    # the anchor's second run drew other lines: no ratio of unlike answers
    ({"visible": [[[0.0, 0.0], [1.0, 0.5]]], "tangent": [], "hidden": [[[0.0, 1.0], [1.0, 1.0]]]}, 1),
])
def test_drawing_codes_run_in_turn_and_keep_their_fastest_runs(monkeypatch, capsys, second_every, code):
    lines = {"visible": [[[0.0, 0.0], [1.0, 0.0]]], "tangent": [], "hidden": [[[0.0, 1.0], [1.0, 1.0]]]}
    order = []
    runs = {"project": iter([0.02, 0.01]), "every": iter([0.5, 0.4]),
            "grid": iter([(0.1, 0.1), (0.05, 0.05)]), "brute": iter([2.0, 3.0])}

    def child(which, quick):
        order.append(which)
        t = next(runs[which])
        if which in ("project", "every"):
            drawn = second_every if which == "every" and second_every and order.count("every") == 2 else lines
            return {"seconds": t, "triangles": 8, "lines": drawn}
        rec = {"triangles": 8, "points": 4, "flags": [1, 2]}
        return dict(rec, build=t[0], query=t[1]) if which == "grid" else dict(rec, brute=t)
    monkeypatch.setattr(bench_drawing, "child", child)
    monkeypatch.setattr(sys, "argv", ["bench_drawing.py", "--quick"])
    assert bench_drawing.main() == code
    out = capsys.readouterr().out
    if code == 0:
        assert order == ["project", "every"] * 2 + ["grid", "brute"] * 2
        # the fastest run of each: 0.4 / 0.01 and 2.0 / (0.05 + 0.05)
        assert "speed-up of the user's call: 40.0x" in out and "speed-up of the grid: 20.0x" in out


@pytest.mark.parametrize("error", ["RecursionError", "ZeroDivisionError", "SyntaxError"])
def test_prompt_counts_as_refused_only_what_the_prompt_answers(tmp_path, monkeypatch, error):
    # the number prompt takes only a ValueError as "Type a number": eval_number raising
    # anything else on the deep parentheses leaves the prompt with a traceback, which the old
    # bench counted as the right refusal
    import bench_prompt
    (tmp_path / "sitecustomize.py").write_text(
        "from qorvane.draft import commands\n"
        "real = commands.eval_number\n"
        "def eval_number(text):\n"
        "    if text.startswith('(('):\n"
        f"        raise {error}(text[:10])\n"
        "    return real(text)\n"
        "commands.eval_number = eval_number\n")
    monkeypatch.setenv("PYTHONPATH", os.pathsep.join([str(tmp_path), bench_prompt.ROOT]))
    got = bench_prompt.run("qorvane", bench_prompt.texts(200), 1)
    want = dict(bench_prompt.answers(200), **{"deep parentheses": "raised " + error})
    assert {name: answer for name, (_, answer) in got.items()} == want


def test_prompt_anchor_answers_the_long_sums():
    # Python's compiler is the anchor: a sum of 5,000 terms is past its default recursion limit
    import bench_prompt
    got = bench_prompt.run("python", bench_prompt.texts(20000), 1)
    assert {name: answer for name, (_, answer) in got.items()} == bench_prompt.answers(20000)


@pytest.mark.parametrize("moved, code", [
    (0.0, 0),
    # our second process solved the sketch to other points: its times are no times of the first's answer
    (1e-3, 1),
])
def test_sketch_processes_of_one_code_must_give_one_answer(monkeypatch, capsys, moved, code):
    at = {"1": [0.0, 0.0], "2": [10.0, 0.0], "3": [10.0, 5.0]}
    rounds = {"qorvane": iter([0.0, moved]), "slvs": iter([0.0, 0.0])}

    def run(which, quick, repeat):
        if which == "large":
            return []
        shift = next(rounds[which])
        points = {k: [x + shift * 10.0, y] for k, (x, y) in at.items()}
        row = {"case": "rectangles 96", "entities": 96, "dof": 0, "at": points, "drag_dof": 0, "drag_at": points}
        if which == "slvs":
            return [dict(row, solve=2e-3, drag=1e-3, result=0, drag_result=0)]
        return [dict(row, solve=1e-3, warm=1e-4, drag=5e-4, status="solved", converged=True,
                     drag_converged=True)]
    monkeypatch.setattr(bench_sketch, "_run", run)
    monkeypatch.setattr(sys, "argv", ["bench_sketch.py"])
    assert bench_sketch.main() == code
    assert ("its processes' points (at) lie apart" in capsys.readouterr().out) == bool(moved)


@pytest.mark.parametrize("fast, code, way", [
    # libslvs without its failed-constraint reporting: the same answer in half the time, our
    # solve 3x its time misses the goal of 2x
    ({}, 1, True),
    # a faster run with another answer, or a slower one, is no faster way to its answer
    ({"at_fast": {"1": [0.0, 0.0], "2": [10.0, 0.0], "3": [10.0, 5.1]}}, 0, False),
    ({"result_fast": 1}, 0, False),
    ({"dof_fast": 2}, 0, False),
    ({"solve_fast": 4e-3}, 0, False),
])
def test_sketch_goal_against_libslvs_faster_way_to_its_answer(monkeypatch, capsys, fast, code, way):
    at = {"1": [0.0, 0.0], "2": [10.0, 0.0], "3": [10.0, 5.0]}

    def run(which, quick, repeat):
        if which == "large":
            return []
        row = {"case": "rectangles 96", "entities": 96, "dof": 0, "at": at, "drag_dof": 0, "drag_at": at}
        if which == "slvs":
            return [dict(row, solve=2e-3, drag=1e-3, result=0, drag_result=0,
                         **dict({"solve_fast": 1e-3, "drag_fast": 1e-3, "result_fast": 0, "dof_fast": 0,
                                 "at_fast": at, "drag_result_fast": 0, "drag_dof_fast": 0, "drag_at_fast": at},
                                **fast))]
        return [dict(row, solve=3e-3, warm=1e-4, drag=5e-4, status="solved", converged=True,
                     drag_converged=True)]
    monkeypatch.setattr(bench_sketch, "_run", run)
    monkeypatch.setattr(sys, "argv", ["bench_sketch.py"])
    assert bench_sketch.main() == code
    out = capsys.readouterr().out
    assert ("libslvs's solve without its failed-constraint reporting" in out) == way
    assert ("   1.00   3.00" if way else "   2.00   1.50") in out


def test_sketch_anchor_reaches_its_answer_without_failed_constraint_reporting():
    import _slvs
    lib = _slvs.load()
    if lib is None:
        pytest.skip("libslvs1 is not installed")
    s = _slvs.Slvs(lib, bench_sketch.chain(3))
    answers = []
    for faileds in (True, False):
        answers.append((s.solve(faileds=faileds)[1:], bench_sketch._slvs_points(s)))
    (first, at), (again, at_fast) = answers
    assert first == again == (0, 0)
    assert bench_sketch.apart(at_fast, at) <= bench_sketch.AGREE


@functools.lru_cache(maxsize=None)
def _large_sketch_rows():
    """The large sketches' rows with their real answers and linear times (worked out once)."""
    return tuple({"case": f"{kind} {lines}", "kind": kind, "lines": lines, "contours": 1e-6 * lines,
                  "script": 1e-5 * lines, **bench_sketch.large_answer(bench_sketch.large(kind, lines))}
                 for kind in ("rectangles", "polyline") for lines in (500, 2000))


@pytest.mark.parametrize("case, wrong, why", [
    (None, {}, None),
    # contours that found nothing, or merged the rectangles, are quickly found
    ("rectangles 2000", {"loops": 0}, "0 loops, not 500"),
    ("rectangles 500", {"loops": 1, "surfaces": 1}, "1 loops, not 125"),
    # a script that left lines or surfaces out is quickly written
    ("polyline 2000", {"script_lines": 4}, "4 script lines, not 2000"),
    ("polyline 500", {"surfaces": 0}, "0 surfaces, not 1"),
])
def test_sketch_large_rows_count_only_times_of_the_sketchs_answer(capsys, case, wrong, why):
    rows = [dict(row, **wrong) if row["case"] == case else dict(row) for row in _large_sketch_rows()]
    assert bench_sketch._report_large(rows) is (why is None)
    out = capsys.readouterr().out
    assert ("not the sketch's answer" in out) is (why is not None)
    assert why is None or why in out


@pytest.mark.parametrize("reruns, kept", [
    # a faster threaded run off its serial answer does not replace a right one...
    ([(1.0, U * 1.5), (1.8, U)], (1.8, U)),
    # ...and a right one replaces a faster wrong one kept before
    ([(3.0, U)], (3.0, U)),
])
def test_static_rows_keep_calculixs_fastest_run_with_its_serial_answer(monkeypatch, reruns, kept):
    walls = iter(reruns)
    monkeypatch.setattr(bench_static, "ccx_run", lambda deck, t, tmp: next(walls))
    first = (2.0, U) if len(reruns) == 2 else (0.5, U * 1.5)
    runs = {1: (5.0, U), 4: first}
    bench_static.in_turn(lambda: {"wall": 1.0}, runs, "deck.inp", 4, "tmp", len(reruns) + 1)
    assert runs[4][0] == kept[0] and np.array_equal(runs[4][1], kept[1])


def _elasticity_driver(u):
    """A stand-in for the elasticity bench's driver that answers ``u`` to every solve."""
    def driver(exe, size, mode, threads, extra=()):
        if mode == "analyse":
            return {"factor_entries": "1000", "flops": "1e6"}
        if mode == "deck":
            with open(extra[-1], "w") as f:
                f.write("*ELEMENT, TYPE=C3D8, ELSET=EALL\n*STEP\n*STATIC\n*END STEP\n")
            return {}
        np.savetxt(extra[-1], u)
        return {"wall": 1.0, "cells": "8", "unknowns": "54", "assembly": 0.01, "linear solve": 0.1,
                "peak_mb": "10", "iterations": "3"}
    return driver


def _ccx_by_deck(runs):
    """A stand-in for the elasticity bench's CalculiX: the runs of ``runs`` in turn, by the deck's
    kind ("plain", "plain iterative", "c3d8i", "iterative": the C3D8I deck's) and thread count; the
    plain deck's iterative solver, where ``runs`` holds none, answers ours slower than any run."""
    left = {key: iter(value) for key, value in runs.items()}

    def ccx_run(deck, threads, folder):
        kind = ("plain iterative" if deck.endswith(".inp.iterative") else "iterative" if deck.endswith(".iterative")
                else "c3d8i" if deck.endswith(".c3d8i") else "plain")
        if kind == "plain iterative" and (kind, threads) not in left:
            return 999.0, U2
        return next(left[kind, threads])
    return ccx_run


U2 = np.array([[0.0, 0.0, -1.0], [0.0, 0.0, -2.0]])


def _elasticity_main(monkeypatch, tmp_path, runs, ours=U2):
    import bench_elasticity
    import _default_call
    monkeypatch.setattr(bench_elasticity, "driver", _elasticity_driver(ours))
    monkeypatch.setattr(bench_elasticity, "ccx_run", _ccx_by_deck(runs))
    monkeypatch.setattr(bench_elasticity.shutil, "which", lambda name: "/usr/bin/ccx")
    monkeypatch.setattr(_default_call, "run", lambda build, case, size, threads, out: (
        _default_call.save_u(out, U2), {"wall": 4.0, "solve_s": 1.0, "unknowns": "54", "peak_mb": "10",
                                        "iterations": "3", "solver": "direct", "timing": {}})[1])
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "elasticity").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_elasticity.py", "--build", str(tmp_path), "--size", "2x1x1",
                                      "--no-scaling", "--turns", "2", "--methods", "direct"])
    return bench_elasticity.main()


# the user's call's C3D8I and iterative runs, right and slower than the plain rows' checks
C3D8I_RIGHT = {("c3d8i", 8): [(40.0, U2)] * 2, ("iterative", 8): [(40.0, U2)] * 2, ("c3d8i", 1): [(100.0, U2)]}


@pytest.mark.parametrize("threaded, serial_s, code, seen", [
    # its first threaded run is the faster and off its serial answer; the second and the serial
    # one agree with ours: ours 1.0 s over its fastest run with the serial answer, 8.0 s
    ([(4.0, U2 * 1.5), (8.0, U2)], 20.0, 0, " 0.12 "),
    # its serial run was faster than that threaded one: no ratio to it (the old bench: 0.12)
    ([(4.0, U2 * 1.5), (8.0, U2)], 6.0, 1, "CalculiX ran slower on 8 threads than on 1 (6.0 s): no ratio, goal NOT "
                                           "checked"),
    # its threaded runs agree with ours, and its serial run was the faster: no ratio either (the old
    # bench ran no serial run there and gave 0.25)
    ([(4.0, U2), (8.0, U2)], 3.0, 1, "CalculiX ran slower on 8 threads than on 1 (3.0 s)"),
])
def test_elasticity_row_times_calculixs_fastest_run_with_its_serial_answer(monkeypatch, tmp_path, capsys,
                                                                           threaded, serial_s, code, seen):
    runs = {**C3D8I_RIGHT, ("plain", 8): threaded, ("plain", 1): [(serial_s, U2)]}
    assert _elasticity_main(monkeypatch, tmp_path, runs) == code
    assert seen in capsys.readouterr().out


@pytest.mark.parametrize("c3d8i, serial_s, code, seen", [
    # the first C3D8I run is the faster and off: the user's call, 4.0 s, over C3D8I's fastest run
    # with the serial answer, 16.0 s
    ([(4.0, U2 * 1.5), (16.0, U2)], 50.0, 0, " 0.25 "),
    # its serial run was faster than that threaded one: no ratio to it (the old bench: 0.25)
    ([(4.0, U2 * 1.5), (16.0, U2)], 12.0, 1, "CalculiX ran slower on 8 threads than on 1 (12.0 s): no ratio, goal "
                                             "NOT checked"),
    # its threaded runs agree with ours, and its serial run was the faster (the old bench: 0.40, met)
    ([(10.0, U2), (16.0, U2)], 9.0, 1, "CalculiX ran slower on 8 threads than on 1 (9.0 s)"),
])
def test_elasticity_default_row_times_calculixs_fastest_c3d8i_run_with_its_serial_answer(monkeypatch, tmp_path,
                                                                                         capsys, c3d8i, serial_s,
                                                                                         code, seen):
    # the plain rows right (ours 1.0 s over 10.0 s, serial 50.0 s); C3D8I's iterative solver slower
    runs = {("plain", 8): [(10.0, U2)] * 2, ("plain", 1): [(50.0, U2)], ("c3d8i", 8): c3d8i,
            ("iterative", 8): [(90.0, U2)] * 2, ("c3d8i", 1): [(serial_s, U2)]}
    assert _elasticity_main(monkeypatch, tmp_path, runs) == code
    out = capsys.readouterr().out
    assert seen in out
    assert ("1 of 2 C3D8I runs off its serial answer" in out) == (c3d8i[0][1] is not U2)


@pytest.mark.parametrize("answer, seen", [
    # CalculiX printed NaN for every displacement: no answer, not ours (the old bench: 0.10, met)
    (np.full_like(U2, np.nan), "answers differ by more than 1e-04: no ratio"),
    # it ignored a card and printed no displacements (the old bench stopped on the arrays' shapes)
    (np.empty((0,)), "answers differ by more than 1e-04: no ratio"),
])
def test_elasticity_rows_take_no_ratio_to_a_calculix_answer_that_is_no_answer(monkeypatch, tmp_path, capsys,
                                                                               answer, seen):
    runs = {**C3D8I_RIGHT, ("plain", 8): [(10.0, answer)] * 2, ("plain", 1): [(50.0, answer)]}
    assert _elasticity_main(monkeypatch, tmp_path, runs) == 1
    assert seen in capsys.readouterr().out


@pytest.mark.parametrize("serial_s, code, seen", [
    # its iterative solver the faster way, 9.0 s, and slower serially: the goal against it,
    # the user's call 4.0 s: 0.44, met
    (12.0, 0, " 0.44 "),
    # its serial run was the faster: no ratio to the threaded one (the old bench: 0.44, met)
    (6.0, 1, "CalculiX's iterative solver ran slower on 8 threads than on 1 (6.0 s): goal NOT checked"),
])
def test_elasticity_default_row_takes_no_ratio_to_an_iterative_calculix_slower_on_more_threads(
        monkeypatch, tmp_path, capsys, serial_s, code, seen):
    runs = {("plain", 8): [(10.0, U2)] * 2, ("plain", 1): [(50.0, U2)], ("c3d8i", 8): [(16.0, U2)] * 2,
            ("c3d8i", 1): [(50.0, U2)], ("iterative", 8): [(9.0, U2), (10.0, U2)], ("iterative", 1): [(serial_s, U2)]}
    assert _elasticity_main(monkeypatch, tmp_path, runs) == code
    assert seen in capsys.readouterr().out


@pytest.mark.parametrize("iterative, serial_s, code, seen", [
    # its iterative solver reached our answer in 1.5 s against its default's 10.0 s: ours 1.0 s
    # misses the goal against it (the old bench: 0.10 against its default, met)
    ([(1.5, U2), (2.0, U2)], 20.0, 1, "goal <= 0.5 NOT met against its iterative solver"),
    # and it ran faster serially: no ratio to it
    ([(1.5, U2), (2.0, U2)], 1.0, 1, "its iterative solver ran slower on 8 threads than on 1 (1.0 s): goal NOT "
                                     "checked"),
    # faster, and another answer: no way to ours
    ([(1.5, U2 * 1.1), (2.0, U2 * 1.1)], 20.0, 0, "(CalculiX's iterative solver 1.5 s, not our answer)"),
    ([(30.0, U2), (40.0, U2)], 20.0, 0, "(CalculiX's iterative solver 30.0 s)"),
])
def test_elasticity_rows_take_calculixs_iterative_solver_where_it_is_its_faster_way(monkeypatch, tmp_path, capsys,
                                                                                    iterative, serial_s, code, seen):
    runs = {**C3D8I_RIGHT, ("plain", 8): [(10.0, U2)] * 2, ("plain", 1): [(50.0, U2)],
            ("plain iterative", 8): iterative, ("plain iterative", 1): [(serial_s, U2)]}
    assert _elasticity_main(monkeypatch, tmp_path, runs) == code
    assert seen in capsys.readouterr().out


@pytest.mark.parametrize("printed, code", [
    (None, 0),    # the line's seconds at 200,000 cells per second per thread
    (0.0, 1),     # "0.000 s": no rate measured (the old bench: a million cells a millisecond, met)
])
def test_elasticity_assembly_rate_needs_a_measured_time(monkeypatch, tmp_path, capsys, printed, code):
    import bench_elasticity
    import _default_call

    def driver(exe, size, mode, threads, extra=()):
        if mode == "analyse":
            return {"factor_entries": "1000", "flops": "1e6"}
        if mode == "assembly":
            cells = 1_000_000
            return {"cells": str(cells), "assembly": printed if printed is not None else
                    round(cells / (200_000 * threads), 3)}
        np.savetxt(extra[-1], U2)
        return {"wall": 1.0, "cells": "8", "unknowns": "54", "assembly": 0.01, "linear solve": 0.1,
                "peak_mb": "10", "iterations": "3"}
    monkeypatch.setattr(bench_elasticity, "driver", driver)
    monkeypatch.setattr(_default_call, "run", lambda build, case, size, threads, out: (
        _default_call.save_u(out, U2), {"wall": 4.0, "solve_s": 1.0, "unknowns": "54", "peak_mb": "10",
                                        "iterations": "3", "solver": "direct", "timing": {}})[1])
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "elasticity").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_elasticity.py", "--build", str(tmp_path), "--size", "2x1x1",
                                      "--ccx-max", "0", "--repeat", "1", "--threads", "1"])
    assert bench_elasticity.main() == code
    assert ("[not met]" in capsys.readouterr().out) == bool(code)


def test_modal_part_row_times_calculixs_fastest_run_with_its_serial_answer(monkeypatch, tmp_path, capsys):
    import _part_call
    import bench_modal

    f = [10.0, 20.0]
    monkeypatch.setattr(_part_call, "run", lambda build, analysis, msh, t, modes: {
        "wall": 1.0, "freqs": f, "timing": FACTORED, "peak_mb": 100, "free_mb": 3000})
    monkeypatch.setattr(_part_call, "deck", lambda build, msh, deck, analysis, modes: 6)
    # on 4 threads its faster run split the pair; its other run and its serial one did not
    ccx = {4: iter([(10.0, [10.0, 20.5]), (20.0, f)]), 1: iter([(40.0, f)])}
    monkeypatch.setattr(bench_modal, "ccx_frequencies", lambda tmp, modes, eigen, t: next(ccx[t]))
    assert not bench_modal.part_rows("build", str(tmp_path / "part.msh"), [4], 2, 2, 1e-4)
    row = capsys.readouterr().out.splitlines()[-1]
    assert "0.050" in row and "1 of 2 CalculiX runs off its serial answer" in row


def test_modal_part_row_takes_no_ratio_to_calculix_slower_on_more_threads(monkeypatch, tmp_path, capsys):
    import _part_call
    import bench_modal

    f = [10.0, 20.0]
    monkeypatch.setattr(_part_call, "run", lambda build, analysis, msh, t, modes: {
        "wall": 0.5, "freqs": f, "timing": FACTORED, "peak_mb": 100, "free_mb": 3000})
    monkeypatch.setattr(_part_call, "deck", lambda build, msh, deck, analysis, modes: 6)
    monkeypatch.setattr(bench_modal, "ccx_frequencies", lambda tmp, modes, eigen, t: (5.0 if t == 1 else 10.0, f))
    assert bench_modal.part_rows("build", str(tmp_path / "part.msh"), [1, 4], 2, 2, 1e-4)
    assert "slower on 4 threads than on 1" in capsys.readouterr().out.splitlines()[-1]


SERIAL_ONLY_IF_FASTER = pytest.mark.parametrize("serial_s, failed", [
    (40.0, False),
    # no count below 4 asked for: CalculiX once on one thread, faster than its 4-thread runs (a
    # loaded machine), gives no ratio; the old rows met their goals at 0.05 against the slower runs
    (5.0, True),
])


@SERIAL_ONLY_IF_FASTER
def test_modal_rows_on_threads_without_fewer_run_calculix_once_on_one(monkeypatch, tmp_path, capsys,
                                                                      serial_s, failed):
    import _default_call
    import bench_modal

    f = [10.0, 20.0]
    calls = []

    def ccx(folder, modes, heading, threads=1):
        calls.append(threads)
        return (serial_s if threads == 1 else 20.0), f

    def driver(exe, args, threads, address_limit=None):
        if "deck" in args:
            return {}
        return {"wall": 1.0, "cells": "100", "unknowns": "300", "modal_s": "0.9", "iterations": "9",
                "peak_mb": "10", "freq_1": repr(f[0]), "freq_2": repr(f[1])}
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "modal").write_text("")
    monkeypatch.setattr(bench_modal, "ccx_frequencies", ccx)
    monkeypatch.setattr(bench_modal, "driver", driver)
    monkeypatch.setattr(bench_modal.shutil, "which", lambda name: "/usr/bin/" + name)
    monkeypatch.setattr(bench_modal, "part_rows", lambda *a: False)
    monkeypatch.setattr(_default_call, "ccx_deck", lambda deck, element: None)
    monkeypatch.setattr(_default_call, "run", lambda *a, **k: {
        "wall": 1.0, "solve_s": 0.9, "freqs": f, "unknowns": "300", "iterations": "9", "peak_mb": "10",
        "solver": "direct", "timing": {}})
    monkeypatch.setattr(sys, "argv", ["bench_modal.py", "--build", str(tmp_path), "--quick", "--threads", "4",
                                      "--modes", "2", "--repeat", "1"])
    assert bench_modal.main() == int(failed)
    rows = [line for line in capsys.readouterr().out.splitlines() if line.split()[:1] in (["hex8"], ["tet10"])]
    assert len(rows) == 4  # the driver's and the default call's rows of each mesh
    for row in rows:
        assert ("slower on 4 threads than on 1" in row and "NOT met" in row) == failed
        assert (" 0.05 " in row) != failed
    assert calls.count(1) == 4  # once for each deck and row kind


@SERIAL_ONLY_IF_FASTER
def test_modal_part_rows_on_threads_without_fewer_run_calculix_once_on_one(monkeypatch, tmp_path, capsys,
                                                                           serial_s, failed):
    import _part_call
    import bench_modal

    f = [10.0, 20.0]
    monkeypatch.setattr(_part_call, "run", lambda build, analysis, msh, t, modes: {
        "wall": 1.0, "freqs": f, "timing": FACTORED, "peak_mb": 100, "free_mb": 3000})
    monkeypatch.setattr(_part_call, "deck", lambda build, msh, deck, analysis, modes: 6)
    monkeypatch.setattr(bench_modal, "ccx_frequencies", lambda tmp, modes, eigen, t: (
        serial_s if t == 1 else 20.0, f))
    assert bench_modal.part_rows("build", str(tmp_path / "part.msh"), [4], 2, 2, 1e-4) == failed
    row = capsys.readouterr().out.splitlines()[-1]
    assert ("slower on 4 threads than on 1" in row and "NOT met" in row) == failed
    assert ("0.050" in row) != failed


@pytest.mark.parametrize("foam_k, fastest, ratio", [
    # the faster Courant number on 4 ranks, quicker than on one: the goal is against it
    ({"foam": 0.45, "co3": 0.3}, "co3", 1.0),
    # its fastest way ran slower on 4 ranks than on one: no ratio to it
    ({"foam": 2.7, "co3": 1.7}, "co3", None),
    # its fastest way on 4 ranks (0.45 s) was slower than its other way on one rank (0.4 s): no
    # ratio to it either (the old bench compared with that way's own serial run alone: 0.67)
    ({"foam": 0.55, "co3": 0.45, ("foam", 1): 0.4, ("co3", 1): 0.6}, "co3", None),
])
def test_compressible_goal_needs_the_anchor_no_slower_on_more_ranks(foam_k, fastest, ratio):
    med = {("ours", 4): 0.3, ("foam", 1): foam_k.get(("foam", 1), 0.5), ("co3", 1): foam_k.get(("co3", 1), 0.4),
           ("foam", 4): foam_k["foam"], ("co3", 4): foam_k["co3"]}
    got = bench_compressible.goal_ratio(med, ["foam", "co3"], 4)
    assert got[0] == fastest and (got[1] is None if ratio is None else got[1] == pytest.approx(ratio))
    # the ratio printed to each of its runs keeps the same rule: its tutorial's run, slower on
    # 4 ranks (2.7 s) than on one (0.5 s), printed 0.11
    tutorial = bench_compressible.anchor_ratio(med, "foam", 4)
    assert (tutorial is None) == (foam_k["foam"] > med[("foam", 1)])


@pytest.mark.parametrize("second_direct, code", [
    (1e-3, 0),
    # the direct solve's second run answered otherwise: its median time is of two answers
    (1.1e-3, 1),
])
def test_choice_judges_the_median_of_runs_with_one_answer(monkeypatch, capsys, second_direct, code):
    import bench_choice
    walls = {"auto": iter([1.2, 1.0, 1.1]), "direct": iter([1.0, 1.4, 1.2]), "iterative": iter([2.0, 2.1, 2.2])}
    answers = {"auto": iter([1e-3] * 3), "direct": iter([1e-3, second_direct, 1e-3]), "iterative": iter([1e-3] * 3)}

    def solve(build, case, msh, method, threads, cores, max_gb, direct_mb=None):
        return {"wall": next(walls[method]), "solver": "direct", "iterations": 0, "unknowns": 27,
                "answer": next(answers[method]), "peak_mb": 10.0, "nonzeros": 100, "flops": 1e4,
                "reason": "the factor is within the crossover"}
    monkeypatch.setattr(bench_choice, "solve", solve)
    monkeypatch.setattr(bench_choice, "SHORT_REPEATS", 3)
    monkeypatch.setattr(sys, "argv", ["bench_choice.py", "--cases", "thick coarse", "--threads", "1",
                                      "--repeats", "3"])
    assert bench_choice.main() == code
    out = capsys.readouterr().out
    # medians: auto 1.1 over direct's 1.2
    assert ("NOT the same answer in every run" in out) == (code == 1) and " 0.92  met" in out


def test_choice_fails_a_row_whose_direct_solve_was_refused_after_it_had_solved(monkeypatch, capsys):
    import bench_choice
    direct = iter([{"wall": 1.0}, {"error": "the factor would need 7 GB", "memory": True}])

    def solve(build, case, msh, method, threads, cores, max_gb, direct_mb=None):
        rec = next(direct) if method == "direct" else {"wall": 1.2 if method == "auto" else 2.0}
        if "error" in rec:
            return rec
        return dict(rec, solver="direct", iterations=0, unknowns=27, answer=1e-3, peak_mb=10.0, nonzeros=100,
                    flops=1e4, reason="the factor is within the crossover")
    monkeypatch.setattr(bench_choice, "solve", solve)
    monkeypatch.setattr(bench_choice, "SHORT_REPEATS", 2)
    monkeypatch.setattr(sys, "argv", ["bench_choice.py", "--cases", "thick coarse", "--threads", "1",
                                      "--repeats", "2"])
    # the old bench judged auto (1.2 s) against the iterative solve alone (2.0 s): 0.60, met
    assert bench_choice.main() == 1
    out = capsys.readouterr().out
    assert "direct: NOT every run solved (1 did, then the factor would need 7 GB): no ratio" in out
    assert "  met" not in out


@pytest.mark.parametrize("auto, direct, iterative", [
    (1e-3, math.nan, 1e-3),   # the direct solve's answer is not a number
    (math.nan, math.nan, math.nan),
    (0.0, 0.0, 0.0),          # no field at all: loaded models that moved nothing
])
def test_choice_takes_no_ratio_to_an_answer_that_is_no_answer(monkeypatch, capsys, auto, direct, iterative):
    import bench_choice
    answers = {"auto": auto, "direct": direct, "iterative": iterative}

    def solve(build, case, msh, method, threads, cores, max_gb, direct_mb=None):
        return {"wall": {"auto": 1.0, "direct": 1.2, "iterative": 2.0}[method], "solver": "direct",
                "iterations": 0, "unknowns": 27, "answer": answers[method], "peak_mb": 10.0,
                "nonzeros": 100, "flops": 1e4, "reason": "the factor is within the crossover"}
    monkeypatch.setattr(bench_choice, "solve", solve)
    monkeypatch.setattr(bench_choice, "SHORT_REPEATS", 1)
    monkeypatch.setattr(sys, "argv", ["bench_choice.py", "--cases", "thick coarse", "--threads", "1",
                                      "--repeats", "1"])
    assert bench_choice.main() == 1
    out = capsys.readouterr().out
    assert "not all an answer" in out and "  met" not in out and "NOT met" not in out


@pytest.mark.parametrize("threaded, serial_s, code, seen", [
    # its faster threaded run is off; its other one and its serial one agree with ours: ours 1.0 s
    # over its fastest threaded run with the serial answer, 4.0 s
    ([(2.0, 2.5e-4), (4.0, 2.0e-4)], 9.0, 0, "   0.25 "),
    # its serial run was faster than that threaded one: no ratio to it (the old bench: 0.25)
    ([(2.0, 2.5e-4), (4.0, 2.0e-4)], 3.0, 1, "CalculiX ran slower on 4 threads than on 1 (3.00 s): no ratio, goal "
                                             "NOT checked"),
    # its threaded runs agree with ours and its serial run was the faster (the old bench, which ran
    # no serial run there, gave 0.50, met)
    ([(2.0, 2.0e-4), (4.0, 2.0e-4)], 1.5, 1, "CalculiX ran slower on 4 threads than on 1 (1.50 s)"),
])
def test_structure_row_times_calculixs_fastest_run_with_its_serial_answer(monkeypatch, capsys, threaded, serial_s,
                                                                          code, seen):
    import types
    import bench_structure
    plate = types.SimpleNamespace(_nodes=[0] * 10)
    monkeypatch.setattr(bench_structure, "ours", lambda n: (plate, 2.0e-4, 1.0, 0.01))
    monkeypatch.setattr(bench_structure, "ccx_deck", lambda s: "deck")
    monkeypatch.setattr(bench_structure.shutil, "which", lambda name: "/usr/bin/ccx")
    runs = {4: iter(threaded * 2), 1: iter([(serial_s, 2.0e-4)] * 2)}  # both quick rows alike
    monkeypatch.setattr(bench_structure, "ccx", lambda deck, threads: next(runs[threads]))
    monkeypatch.setattr(bench_structure, "ccx_iterative", lambda deck, threads: None)
    monkeypatch.setattr(sys, "argv", ["bench_structure.py", "--quick", "--threads", "4"])
    assert bench_structure.main() == code
    out = capsys.readouterr().out
    assert seen in out
    assert ("1 of 2 CalculiX runs off its serial answer" in out) == (threaded[0][1] != 2.0e-4)


@pytest.mark.parametrize("its, serial_it, code, seen", [
    # its iterative solver reached its answer faster: ours 1.0 s over its 2.5 s (the old bench: 0.25)
    ([(2.5, 2.0e-4), (3.0, 2.0e-4)], (9.0, 2.0e-4), 0, "   0.40 "),
    ([(1.5, 2.0e-4), (1.6, 2.0e-4)], (9.0, 2.0e-4), 1, "   0.67 "),
    # a run of it off its default solver's answer, one that failed, or slower: no faster way
    ([(1.5, 2.0e-4), (1.6, 2.5e-4)], (9.0, 2.0e-4), 0, "   0.25 "),
    ([(1.5, 2.0e-4), None], (9.0, 2.0e-4), 0, "   0.25 "),
    ([(5.0, 2.0e-4), (6.0, 2.0e-4)], (9.0, 2.0e-4), 0, "iterative solver 5.00 s)"),
    # its serial run beat the threaded one (a loaded machine), or failed: the goal is not checked
    ([(2.5, 2.0e-4), (3.0, 2.0e-4)], (2.0, 2.0e-4), 1, "ran slower threaded than on 1 thread (2.00 s)"),
    ([(2.5, 2.0e-4), (3.0, 2.0e-4)], None, 1, "its iterative serial run failed"),
])
def test_structure_row_takes_calculixs_iterative_solver_where_it_is_its_faster_way(monkeypatch, capsys, its,
                                                                                   serial_it, code, seen):
    import types
    import bench_structure
    plate = types.SimpleNamespace(_nodes=[0] * 10)
    monkeypatch.setattr(bench_structure, "ours", lambda n: (plate, 2.0e-4, 1.0, 0.01))
    monkeypatch.setattr(bench_structure, "ccx_deck", lambda s: "*STATIC\n")
    monkeypatch.setattr(bench_structure.shutil, "which", lambda name: "/usr/bin/ccx")
    decks = []

    def ccx(deck, threads):
        decks.append(deck)
        return (4.0, 2.0e-4) if threads > 1 else (9.0, 2.0e-4)
    monkeypatch.setattr(bench_structure, "ccx", ccx)
    threaded = iter(its * 2)  # both quick rows alike
    real = bench_structure.ccx_iterative
    monkeypatch.setattr(bench_structure, "ccx_iterative",
                        lambda deck, threads: (real(deck, threads), next(threaded) if threads > 1 else serial_it)[1])
    monkeypatch.setattr(sys, "argv", ["bench_structure.py", "--quick", "--threads", "4"])
    assert bench_structure.main() == code
    assert seen in capsys.readouterr().out
    # the iterative runs were on the deck with the iterative solver set
    assert "*STATIC, SOLVER=ITERATIVE CHOLESKY\n" in decks


def test_structure_row_takes_no_ratio_where_calculixs_serial_run_failed(monkeypatch, capsys):
    # its threaded runs answered ours, its serial one failed (the old bench: 0.25, met)
    import types
    import bench_structure
    plate = types.SimpleNamespace(_nodes=[0] * 10)
    monkeypatch.setattr(bench_structure, "ours", lambda n: (plate, 2.0e-4, 1.0, 0.01))
    monkeypatch.setattr(bench_structure, "ccx_deck", lambda s: "deck")
    monkeypatch.setattr(bench_structure.shutil, "which", lambda name: "/usr/bin/ccx")
    monkeypatch.setattr(bench_structure, "ccx", lambda deck, threads: (4.0, 2.0e-4) if threads > 1 else None)
    monkeypatch.setattr(bench_structure, "ccx_iterative", lambda deck, threads: None)
    monkeypatch.setattr(sys, "argv", ["bench_structure.py", "--quick", "--threads", "4"])
    assert bench_structure.main() == 1
    assert "CalculiX's serial run failed: no ratio, goal NOT checked" in capsys.readouterr().out


@pytest.mark.parametrize("ours_w, ccx_w", [
    (0.0, 0.0),       # neither plate bent: the same deflection, and a ratio, on the old bench
    (2.0e-4, math.inf),  # CalculiX's infinite deflection lay within 1% of ours
])
def test_structure_row_takes_no_ratio_to_a_deflection_that_is_no_answer(monkeypatch, capsys, ours_w, ccx_w):
    import types
    import bench_structure
    plate = types.SimpleNamespace(_nodes=[0] * 10)
    monkeypatch.setattr(bench_structure, "ours", lambda n: (plate, ours_w, 1.0, 0.01))
    monkeypatch.setattr(bench_structure, "ccx_deck", lambda s: "deck")
    monkeypatch.setattr(bench_structure.shutil, "which", lambda name: "/usr/bin/ccx")
    monkeypatch.setattr(bench_structure, "ccx", lambda deck, threads: (4.0 if threads > 1 else 8.0, ccx_w))
    monkeypatch.setattr(bench_structure, "ccx_iterative", lambda deck, threads: None)
    monkeypatch.setattr(sys, "argv", ["bench_structure.py", "--quick", "--threads", "4"])
    assert bench_structure.main() == 1
    assert capsys.readouterr().out.count("deflections differ by more than 1%: no ratio") == 2


def _amg_run(max_u=1.5e-3, error=None):
    """A stand-in record of one of our runs of the multigrid bench."""
    if error:
        return {"error": error}
    return {"solve_s": 1.0, "iterations": 20, "solver": "iterative", "max_u": max_u, "peak_mb": 100.0,
            "cells": 10 ** 6, "linear solve": 0.5, "assembly": 1.0}


@pytest.mark.parametrize("runs, missed", [
    ({}, None),
    # the slower multigrid run failed: the fastest alone was judged and the bench passed
    ({("iterative", 1): _amg_run(error="Traceback: the solve failed")}, "1 of 2 multigrid runs failed"),
    # the automatic choice answered otherwise in its other run
    ({("auto", 1): _amg_run(max_u=1.6e-3)}, "the automatic choice runs gave 2 different largest |u|"),
    ({("default", 0): _amg_run(error="killed")}, "1 of 2 default call runs failed"),
])
def test_amg_rows_need_one_answer_in_every_run_of_ours(monkeypatch, capsys, runs, missed):
    import argparse
    import bench_amg
    turn = {}

    def ours_api(problem, size, method, threads, cores, pythonpath):
        k = turn[method] = turn.get(method, -1) + 1
        return runs.get((method, k), _amg_run())
    monkeypatch.setattr(bench_amg, "ours_api", ours_api)
    monkeypatch.setattr(bench_amg, "write_system", lambda build, problem, size, path: "")
    monkeypatch.setattr(bench_amg, "boomeramg", lambda tool, path, ranks, cores, block=3: {
        "iterations": "30", "total_s": "4.0", "peak_mb": "400", "max_u": repr(1.5e-3)})
    monkeypatch.setattr(bench_amg, "MISSED", [])
    args = argparse.Namespace(cores="0-3", threads="1", repeat=2, problem=["elasticity"], size=["4x2x2"],
                              quick=False, pythonpath=".", agree=1e-5, build="build")
    bench_amg.api_table(args, "tool")
    if missed is None:
        assert bench_amg.MISSED == []
    else:
        assert len(bench_amg.MISSED) == 1 and missed in bench_amg.MISSED[0]
        assert "NOT one answer in every run: " + missed in capsys.readouterr().out


@pytest.mark.parametrize("serial_s, slower", [
    ("8.0", False),
    # no count below 4 asked for: BoomerAMG once on one rank, faster than on 4 (a loaded machine),
    # gives no ratio; the old rows took theirs against the slower run
    ("2.0", True),
])
def test_amg_rows_on_threads_without_fewer_run_boomeramg_once_on_one_rank(monkeypatch, capsys, serial_s, slower):
    import argparse
    import bench_amg
    ranks = []

    def boomeramg(tool, path, n, cores, block=3):
        ranks.append(n)
        return {"iterations": "30", "total_s": serial_s if n == 1 else "4.0", "peak_mb": "400",
                "max_u": repr(1.5e-3)}
    monkeypatch.setattr(bench_amg, "ours_api", lambda problem, size, method, threads, cores, pythonpath: _amg_run())
    monkeypatch.setattr(bench_amg, "write_system", lambda build, problem, size, path: "")
    monkeypatch.setattr(bench_amg, "boomeramg", boomeramg)
    monkeypatch.setattr(bench_amg, "MISSED", [])
    args = argparse.Namespace(cores="0-3", threads="4", repeat=1, problem=["elasticity"], size=["4x2x2"],
                              quick=False, pythonpath=".", agree=1e-5, build="build")
    bench_amg.api_table(args, "tool")
    assert ranks.count(1) == 2  # its systems AMG and its defaults, once each
    assert any("BoomerAMG slower on 4 ranks" in m for m in bench_amg.MISSED) == slower
    assert ("ran slower on 4 ranks than on 1" in capsys.readouterr().out) == slower


@pytest.mark.parametrize("ours, theirs, missed", [
    ({}, 1.5e-3, None),
    # a run without the library's assembly line: the old bench printed no verdict and passed
    ({"assembly": None}, 1.5e-3, "assembly rate not checked"),
    # both answers 0 (a system without its load) agreed, and the ratio met its goal
    ({"max_u": 0.0}, 0.0, "answers differ"),
    # BoomerAMG's answer infinite: within any relative distance of it, on the old bench
    ({}, math.inf, "answers differ"),
])
def test_amg_rows_judge_only_what_was_measured(monkeypatch, capsys, ours, theirs, missed):
    import argparse
    import bench_amg
    rec = {k: v for k, v in dict(_amg_run(), **ours).items() if v is not None}
    monkeypatch.setattr(bench_amg, "ours_api", lambda *a: dict(rec))
    monkeypatch.setattr(bench_amg, "write_system", lambda build, problem, size, path: "")
    monkeypatch.setattr(bench_amg, "boomeramg", lambda tool, path, ranks, cores, block=3: {
        "iterations": "30", "total_s": "4.0", "peak_mb": "400", "max_u": repr(theirs)})
    monkeypatch.setattr(bench_amg, "MISSED", [])
    args = argparse.Namespace(cores="0-3", threads="1", repeat=1, problem=["elasticity"], size=["4x2x2"],
                              quick=False, pythonpath=".", agree=1e-5, build="build")
    bench_amg.api_table(args, "tool")
    out = capsys.readouterr().out
    if missed is None:
        assert bench_amg.MISSED == [] and "[assembly ok]" in out
    else:
        assert any(missed in str(m) for m in bench_amg.MISSED), bench_amg.MISSED
        # no time ratio of answers that are none
        assert ("[time <=" in out) == (missed == "assembly rate not checked")


def _cholesky_record(mode, residual="1.0e-15"):
    """A stand-in record of the sparse Cholesky driver in ``mode``, every run answered."""
    if mode == "ours":
        return {"factor_s": "1.0", "residual": residual, "factor_entries": "5000", "order_s": "0.1",
                "analyse_s": "0.1", "solve_s": "0.01", "n": "100", "nnz": "700", "flops": "1e6",
                "peak_rss_mb": "10"}
    cholmod = {"cholmod_factor_s": "2.0", "cholmod_analyse_s": "0.2", "cholmod_status": "0",
               "cholmod_residual": "1e-14", "cholmod_flops": "1e6", "cholmod_peak_rss_mb": "20",
               "cholmod_ordering": "METIS"}
    if mode in ("cholmod", "cholmod_default"):
        return cholmod
    if mode == "given":
        return {"cholmod_given_factor_s": "2.0", "cholmod_given_status": "0", "cholmod_given_residual": "1e-14",
                "metis_factor_entries": "5000", "entries_match": "yes"}
    if mode == "order":
        return {"order_cpu_s": "0.05", "metis_order_cpu_s": "0.1"}
    return {"default_s": "1.5", "default_solver": "direct", "default_converged": "1"}


@pytest.mark.parametrize("second_residual, code", [
    ("1.0e-15", 0),
    # our second run (slower) answered otherwise: the old bench kept the fastest and passed
    ("3.2e-13", 1),
])
def test_cholesky_rows_need_our_one_answer_in_every_run(monkeypatch, tmp_path, capsys, second_residual, code):
    import bench_cholesky
    ours_runs = []

    def run(exe, problem, threads, mode, cores):
        if mode == "ours" and "--dense" not in problem:
            ours_runs.append(mode)
            return _cholesky_record(mode, second_residual if len(ours_runs) == 2 else "1.0e-15")
        return _cholesky_record(mode)
    monkeypatch.setattr(bench_cholesky, "run", run)
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "cholesky").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_cholesky.py", "--build", str(tmp_path), "--problems", "elastic:4",
                                      "--threads", "1,4", "--repeat", "2", "--cores", ""])
    assert bench_cholesky.main() == code
    assert ("NOT one answer in our 2 runs" in capsys.readouterr().out) == bool(code)


@pytest.mark.parametrize("ranks, rank_threads, refused", [
    ("4", "1", False),
    # lone copies of the whole solve (an mpirun of another MPI), each printing one rank
    ("1", "1", True),
    # OpenMP threads of its own on each rank beside the ranks
    ("4", "15", True),
    (None, None, True),
])
def test_boomeramg_runs_on_the_rows_ranks_of_one_thread_as_it_prints_them(monkeypatch, ranks, rank_threads,
                                                                         refused):
    import bench_amg
    out = "iterations=12\nresidual=3.0e-09\nsetup_s=0.1\nsolve_s=0.2\ntotal_s=0.3\npeak_mb=40\nmax_u=5e-01\n"
    out += "".join(f"{k}={v}\n" for k, v in (("ranks", ranks), ("rank_threads", rank_threads)) if v is not None)
    monkeypatch.setattr(bench_amg, "run", lambda cmd, env=None: (out, "", 0.5, 0))
    rec = bench_amg.boomeramg("boomeramg_pcg", "system.bin", 4, "11-14", block=1)
    assert ("error" in rec) == refused
    if refused:
        assert "not the row's 4 of one" in rec["error"]


@pytest.mark.parametrize("printed, threads, refused", [
    ("4", 4, False),
    ("1", 1, False),
    # OpenBLAS took the 4 cores the run may use, not the row's 8
    ("4", 8, True),
    # a BLAS that does not say its count
    ("0", 4, True),
    (None, 4, True),
])
def test_cholmod_runs_on_the_rows_thread_count_as_its_blas_says(monkeypatch, printed, threads, refused):
    import subprocess
    import types
    import bench_cholesky
    out = "n=10\nnnz=28\ncholmod_factor_s=0.01\ncholmod_status=0\n"
    if printed is not None:
        out = f"cholmod_blas_threads={printed}\n" + out
    monkeypatch.setattr(subprocess, "run", lambda *a, **k: types.SimpleNamespace(stdout=out, returncode=0))
    for mode in ("cholmod", "cholmod_default", "given"):
        if refused:
            with pytest.raises(RuntimeError, match=f"not the row's {threads}"):
                bench_cholesky.run("build/bench/cholesky", ["--poisson", "10"], threads, mode, "0-3")
        else:
            assert bench_cholesky.run("build/bench/cholesky", ["--poisson", "10"], threads, mode,
                                      "0-3")["cholmod_factor_s"] == "0.01"
    # our runs hold OpenBLAS to one thread and print no such count
    assert bench_cholesky.run("build/bench/cholesky", ["--poisson", "10"], threads, "ours", "0-3")


@pytest.mark.parametrize("residual", [
    "3.0e-12",  # above the bound
    "nan",      # no answer (the old bench: every goal met, exit 0)
])
def test_cholesky_rows_need_our_residual_below_the_bound(monkeypatch, tmp_path, capsys, residual):
    import bench_cholesky
    monkeypatch.setattr(bench_cholesky, "run", lambda exe, problem, threads, mode, cores: _cholesky_record(
        mode, residual))
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "cholesky").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_cholesky.py", "--build", str(tmp_path), "--problems", "elastic:4",
                                      "--threads", "1,4", "--repeat", "2", "--cores", ""])
    assert bench_cholesky.main() == 1
    assert f"our residual {residual} is not below 1e-12: no time ratio" in capsys.readouterr().out


@pytest.mark.parametrize("ours, code", [
    ({}, 0),
    ({"factor_entries": "5250"}, 0),     # 1.05 of METIS's: the goal itself
    # printed and judged at two decimals rounded to the nearest, the old bench met both
    ({"peak_rss_mb": "20.08"}, 1),       # 1.004 of CHOLMOD's peak memory
    ({"factor_entries": "5020"}, 0),
    ({"factor_entries": "5260"}, 1),     # 1.052 of METIS's entries
])
def test_cholesky_goals_judged_on_ratios_never_rounded_below_them(monkeypatch, tmp_path, capsys, ours, code):
    import bench_cholesky

    def run(exe, problem, threads, mode, cores):
        rec = _cholesky_record(mode)
        if mode == "ours":
            rec.update(ours, peak_rss_mb=ours.get("peak_rss_mb", "20"))
        return rec
    monkeypatch.setattr(bench_cholesky, "run", run)
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "cholesky").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_cholesky.py", "--build", str(tmp_path), "--problems", "elastic:4",
                                      "--threads", "1,4", "--repeat", "1", "--cores", ""])
    assert bench_cholesky.main() == code
    assert ("NOT met" in capsys.readouterr().out) == bool(code)


@pytest.mark.parametrize("second_vtk, code, says", [
    ({}, 0, None),
    # our slower VTK process wrote other numbers: the old bench judged the fastest alone
    ({"norms": [2.0]}, 1, "another process of ours: numbers differ"),
    ({"bytes": 0, "shape": None}, 1, "another process of ours: files differ"),
])
def test_export_rows_judge_every_process_of_ours(monkeypatch, capsys, second_vtk, code, says):
    seen = {}

    def measure(name, quick, repeat):
        seen[name] = seen.get(name, 0) + 1
        rec = {"s": 1.0, "count": 10, "bytes": 1000, "shape": [0, 0, 500, 400], "norms": [1.0], "ink": None,
               "drawn": 100}
        if name == "vtk" and seen[name] == 2:
            rec.update(second_vtk, s=2.0)
        return rec
    monkeypatch.delenv("DISPLAY", raising=False)
    monkeypatch.setattr(bench_export, "_measure", measure)
    monkeypatch.setattr(sys, "argv", ["bench_export.py", "--rounds", "2"])
    assert bench_export.main() == code
    out = capsys.readouterr().out
    assert says in out if says else "another process" not in out


@pytest.mark.parametrize("second_sum, code", [
    (None, 0),
    # our slower second process refused the long sum: the old bench checked the fastest's answer alone
    ("refused", 1),
])
def test_prompt_checks_every_run_of_ours_for_its_answer(monkeypatch, capsys, second_sum, code):
    import bench_prompt
    runs = {"qorvane": 0}

    def run(which, cases, repeat):
        runs[which] = runs.get(which, 0) + 1
        out = {}
        for name in cases:
            kind, n = name.split(" (")[0], int(name.split("(")[1].split()[0].replace(",", ""))
            answer = bench_prompt.answers(n)[kind]
            if which == "qorvane" and runs[which] == 2 and kind == "sum" and second_sum is not None:
                answer = second_sum
            # times proportional to the length; the second process of ours the slower
            out[name] = [n * 1e-7 * (2 if which == "qorvane" and runs[which] == 2 else 1), answer]
        return out
    monkeypatch.setattr(bench_prompt, "run", run)
    monkeypatch.setattr(sys, "argv", ["bench_prompt.py", "--repeat", "2"])
    assert bench_prompt.main() == code
    assert ("eval_number gave 'refused', not" in capsys.readouterr().out) == bool(code)


@pytest.mark.parametrize("second, code", [
    ("d", 0),
    # our slower second process made other records: the old bench judged the fastest's alone
    ("other", 1),
])
def test_draft_commands_check_every_process_of_ours_for_its_records(monkeypatch, capsys, second, code):
    import bench_draft_commands
    runs = {}

    def run(which, n, name, repeat):
        runs[which, name, n] = runs.get((which, name, n), 0) + 1
        again = which == "qorvane" and runs[which, name, n] == 2
        return n * 1e-6 * (2 if again else 1), second if again and name == "MOVE" else "d"
    monkeypatch.setattr(bench_draft_commands, "run", run)
    monkeypatch.setattr(sys, "argv", ["bench_draft_commands.py", "--objects", "800", "--repeat", "2"])
    assert bench_draft_commands.main() == code
    assert ("NOT the same records in every process" in capsys.readouterr().out) == bool(code)


@pytest.mark.parametrize("helper, users_import", [
    # the helpers the timed children import beside the user's own lines (the static and modal
    # default calls, the part calls, the dam break's and the compressible flow's user scripts)
    ("_default_call", "from qorvane import Elasticity, Mesh"),
    ("_part_call", "from qorvane import Elasticity, Mesh"),
    ("_flow_call", "import qorvane.study, qorvane.flows, qorvane.gui.runner, qorvane.gui.project"),
])
def test_timed_children_import_no_module_the_users_process_does_not(helper, users_import):
    import subprocess
    code = (f"import sys; sys.path.insert(0, sys.argv[1]); import numpy; {users_import}; "
            f"before = set(sys.modules); import {helper}; "
            f"print(sorted(set(sys.modules) - before - {{{helper!r}, '_default_call', 'atexit'}}))")
    bench = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "bench")
    out = subprocess.run([sys.executable, "-c", code, bench], cwd=os.path.dirname(bench), capture_output=True,
                         text=True, check=True)
    # the old helpers brought subprocess (2.7 ms of imports) into every timed child
    assert out.stdout.strip() == "[]"


def test_structure_times_a_child_that_runs_the_users_lines_alone(monkeypatch):
    # the whole process is timed: the old child imported the bench itself, and with it compileall,
    # subprocess, argparse and tempfile (12 ms on a 0.12 s plate)
    import subprocess
    import bench_structure
    seen = []

    def started(cmd, env=None, **kwargs):
        seen.append((cmd, env))
        raise _Started()
    monkeypatch.setattr(bench_structure.subprocess, "run", started)
    monkeypatch.setattr(bench_structure._bytecode, "compile_package", lambda *a: None)
    with pytest.raises(_Started):
        bench_structure.ours(4)
    monkeypatch.undo()
    (cmd, env), = seen
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    users = ("import qorvane as qv\n"
             "s = qv.Structure()\n"
             "s.shells_from_mesh(qv.Mesh.rectangle(1.0, 1.0, 4, 4, 'quad4'), 0.01, 210e9, 0.3, pressure=-1e3)\n"
             "edge = s.nodes_where(lambda x, y, z: min(x, y, 1.0 - x, 1.0 - y) < 1e-9)\n"
             "s.fix(edge, 'uz').fix(0, ['ux', 'uy']).fix(s.nearest_node((1.0, 0)), 'uy')\n"
             "print(-s.solve().displacement[:, 2].min())\n")
    listed = "\nimport sys; print(sorted(m for m in sys.modules if not m.startswith('qorvane')))\n"

    def modules(code, **kw):
        out = subprocess.run(cmd[:-1] + [code + listed], capture_output=True, text=True, check=True, **kw)
        return out.stdout.split("\n")[-2], float(out.stdout.split()[0])
    child, w = modules(cmd[-1], env=env)
    user, w_user = modules(users, cwd=root)
    assert w == w_user > 0
    assert child == user


@pytest.mark.parametrize("printed, code", [
    ("qorvane {v} ({v})\n", 0),
    ("", 1),  # a console that printed nothing (the old bench: timed, and met)
    ("usage: qorvane [-h]\n", 1),
])
def test_console_start_counts_only_a_console_that_printed_its_version(monkeypatch, capsys, printed, code):
    import bench_console
    from qorvane._version import version
    monkeypatch.setattr(bench_console._bytecode, "compile_package", lambda *a: None)
    monkeypatch.setattr(bench_console, "run", lambda args, env: (
        (0.05, printed.format(v=version)) if "--version" in args else (0.04, "")))
    monkeypatch.setattr(sys, "argv", ["bench_console.py", "--repeat", "2"])
    assert bench_console.main() == code
    assert ("not the version" in capsys.readouterr().out) == bool(code)


def test_default_call_writes_its_displacements_in_binary_inside_the_timed_process(tmp_path):
    # the child's whole process is timed: np.savetxt of a 1M-unknown cantilever's nodes took
    # 0.42 s there, which no user's call spends
    import _default_call
    out = str(tmp_path / "u.npy")
    rec = _default_call.run(str(tmp_path), "static", (4, 2, 2), 1, out)
    assert "error" not in rec, rec
    with open(out, "rb") as f:
        assert f.read(6) == b"\x93NUMPY"
    u = _default_call.read_u(out)
    assert u.shape == (5 * 3 * 3, 3) and np.isfinite(u).all() and np.abs(u).max() > 0


def test_compile_package_writes_the_bytecode_an_installed_package_has(tmp_path, monkeypatch):
    import importlib.util
    import _bytecode
    package = tmp_path / "pkg"
    (package / "sub").mkdir(parents=True)
    (package / "__init__.py").write_text("")
    (package / "sub" / "mod.py").write_text("X = 1\n")
    monkeypatch.setattr(sys, "dont_write_bytecode", True)  # as under PYTHONDONTWRITEBYTECODE
    _bytecode.compile_package(str(package))
    assert os.path.exists(importlib.util.cache_from_source(str(package / "sub" / "mod.py")))
    (tmp_path / "bad").mkdir()
    (tmp_path / "bad" / "broken.py").write_text("def (:\n")
    with pytest.raises(RuntimeError, match="could not be compiled"):
        _bytecode.compile_package(str(tmp_path / "bad"))


class _Started(Exception):
    """A timed child process was started (the stand-in stops the bench there)."""


def _launchers():
    """Each bench entry that times a fresh interpreter of the package, as (module, call)."""
    import types
    display = types.SimpleNamespace(Display=lambda: None)
    return [
        ("_default_call", lambda m, mp: m.child_record(["python"], {})),
        ("bench_contact", lambda m, mp: m.our_run("pass", "run.npz", {})),
        ("bench_structure", lambda m, mp: m.ours(4)),
        ("bench_console", lambda m, mp: (mp.setattr(sys, "argv", ["bench_console.py"]), m.main())),
        ("bench_window", lambda m, mp: (mp.setenv("DISPLAY", ":99"), mp.setattr(sys, "argv", ["bench_window.py"]),
                                        m.main())),
        ("bench_start", lambda m, mp: (mp.setenv("DISPLAY", ":99"), mp.setitem(sys.modules, "_xwatch", display),
                                       mp.setattr(sys, "argv", ["bench_start.py"]), m.main())),
    ]


@pytest.mark.parametrize("name, call", _launchers(), ids=[n for n, _ in _launchers()])
def test_benches_time_interpreters_that_run_the_package_from_its_bytecode(monkeypatch, name, call):
    # a bench machine sets PYTHONDONTWRITEBYTECODE and runs a fresh tree: without the compiled
    # package every timed child compiled the modules it imported (about 0.2 s of a window start)
    import importlib
    import subprocess
    import _bytecode
    module = importlib.import_module(name)
    compiled = []
    monkeypatch.setattr(_bytecode, "compile_package", lambda *a: compiled.append(1))

    def started(*args, **kwargs):
        assert compiled, "a timed child started before the package was compiled"
        raise _Started()
    monkeypatch.setattr(subprocess, "run", started)
    monkeypatch.setattr(subprocess, "Popen", started)
    with pytest.raises(_Started):
        call(module, monkeypatch)


def test_structure_row_takes_no_ratio_to_a_deflection_that_is_not_a_number(monkeypatch, capsys):
    # our one run's deflection not a number (the old bench: 0.25, met)
    import types
    import bench_structure
    plate = types.SimpleNamespace(_nodes=[0] * 10)
    monkeypatch.setattr(bench_structure, "ours", lambda n: (plate, float("nan"), 1.0, 0.01))
    monkeypatch.setattr(bench_structure, "ccx_deck", lambda s: "deck")
    monkeypatch.setattr(bench_structure.shutil, "which", lambda name: "/usr/bin/ccx")
    monkeypatch.setattr(bench_structure, "ccx", lambda deck, threads: (4.0 if threads > 1 else 9.0, 2.0e-4))
    monkeypatch.setattr(bench_structure, "ccx_iterative", lambda deck, threads: None)
    monkeypatch.setattr(sys, "argv", ["bench_structure.py", "--quick", "--threads", "4", "--repeat", "1"])
    assert bench_structure.main() == 1
    assert "deflections differ by more than 1%: no ratio" in capsys.readouterr().out


@pytest.mark.parametrize("nodes, kept", [
    (["1  0.0E+00  0.0E+00 -1.0E-04", "2  0.0E+00  0.0E+00 -2.0E-04"], 2.0e-4),
    # a node printed NaN: no answer (the old bench took the other nodes' 2.0e-4)
    (["1  0.0E+00  0.0E+00 NaN", "2  0.0E+00  0.0E+00 -2.0E-04"], None),
    # no node printed at all (a card CalculiX ignored: it warns and exits 0)
    ([], None),
])
def test_structure_calculix_deflection_is_every_nodes(monkeypatch, nodes, kept):
    import subprocess
    import types
    import bench_structure

    def ccx(cmd, cwd=None, **kwargs):
        with open(os.path.join(cwd, "plate.dat"), "w") as f:
            f.write(" displacements (vx,vy,vz) for set NALL\n\n" + "".join(f"  {n}\n" for n in nodes))
        return types.SimpleNamespace(returncode=0, stderr="", stdout=(
            " Using up to 1 cpu(s) for the symmetric stiffness/mass contributions.\n"
            " Using up to 1 cpu(s) for spooles.\n"))
    monkeypatch.setattr(subprocess, "run", ccx)
    w = bench_structure.ccx("*NODE\n", 1)[1]
    assert (math.isnan(w) if kept is None else w == kept)


def _ccx_runners(tmp_path):
    """Each bench's CalculiX runner on a row of ``threads``, as (name, call)."""
    import bench_contact
    import bench_elasticity
    import bench_modal
    import bench_structure
    deck = tmp_path / "deck.inp"
    deck.write_text("*NODE\n")
    return [
        ("elasticity", lambda t: bench_elasticity.ccx_run(str(deck), t, str(tmp_path))),
        ("structure", lambda t: bench_structure.ccx("*NODE\n", t)),
        ("contact", lambda t: bench_contact.ccx_forces(str(tmp_path), "cantilever", t)),
        ("modal", lambda t: bench_modal.ccx_frequencies(str(tmp_path), 10, bench_modal.EIGEN, t)),
    ]


@pytest.mark.parametrize("which", ["elasticity", "structure", "contact", "modal"])
@pytest.mark.parametrize("printed, threads, refused", [
    ("Using up to 8 cpu(s) for the symmetric stiffness/mass contributions.\n Using up to 8 cpu(s) for spooles.", 8,
     False),
    # CalculiX takes at most the machine's processors: 15 against our 16 is no row of equal threads
    ("Using up to 15 cpu(s) for the symmetric stiffness/mass contributions.\n Using up to 15 cpu(s) for spooles.",
     16, True),
    # its equation solver on fewer threads than its stiffness stage
    ("Using up to 4 cpu(s) for the asymmetric stiffness/mass contributions.\n Using up to 1 cpu(s) for spooles.", 4,
     True),
])
def test_calculix_runs_on_the_rows_thread_count_as_it_prints_it(monkeypatch, tmp_path, which, printed, threads,
                                                                refused):
    import subprocess
    import types

    def ccx(cmd, cwd=None, **kwargs):
        job = cmd[-1]
        with open(os.path.join(cwd, job + ".dat"), "w") as f:
            f.write(" displacements\n\n         1  1.0E+00  0.0E+00 -2.0E+00\n total force\n 1.0 2.0 3.0\n")
        return types.SimpleNamespace(returncode=0, stdout=" Job started\n " + printed + "\n Job finished\n",
                                     stderr="")
    monkeypatch.setattr(subprocess, "run", ccx)
    call = dict(_ccx_runners(tmp_path))[which]
    if refused:
        with pytest.raises(RuntimeError, match=f"not the row's {threads}"):
            call(threads)
    else:
        call(threads)


@pytest.mark.parametrize("serial_it, ratio, says", [
    # its iterative solver on 4 threads (2.5 s) is its faster way and beats it on one thread
    ((3.0, 1.0), "0.400", "its faster way"),
    # on one thread its iterative solver took 2.0 s, less than on 4 (2.5 s): a loaded machine, no
    # ratio (the old rows compared with its default solver's serial 10 s alone and gave 0.400, met)
    ((2.0, 1.0), "-", "slower on 4 threads than on 1"),
    # a serial iterative run that missed our answer is no way to it: the ratio stands
    ((2.0, 1.1), "0.400", "its faster way"),
])
def test_static_rows_take_no_ratio_to_calculix_slower_on_more_threads_by_either_way(
        monkeypatch, tmp_path, capsys, serial_it, ratio, says):
    import _default_call
    import _part_call
    import bench_elasticity
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "elasticity").write_text("")

    def driver(exe, size, mode, t, extra):
        if mode == "deck":
            with open(extra[1], "w") as f:
                f.write("*NODE\n*ELEMENT, TYPE=C3D8, ELSET=E\n*STEP\n*STATIC\n*END STEP\n")
            return {}
        np.savetxt(extra[1], U)
        return {"wall": 1.0, "solver": "direct", "peak_mb": 10}

    def ccx_run(deck, t, folder):
        if deck.endswith(".iterative"):  # the C3D8, C3D8I and part decks' iterative runs alike
            return (serial_it[0], U * serial_it[1]) if t == 1 else (2.5, U)
        return (10.0 if t == 1 else 6.0), U

    def user_call(build, case, size, t, out):
        _default_call.save_u(out, U)
        return {"wall": 1.0, "solve_s": 0.5, "solver": "direct", "peak_mb": 10}

    def part_run(build, analysis, msh, t, out):
        _part_call.save_u(out, U)
        return {"wall": 1.0, "solver": "direct", "peak_mb": 10, "free_mb": 9000,
                "timing": {"numeric factorisation": 0.1}}
    monkeypatch.setattr(bench_static, "driver", driver)
    monkeypatch.setattr(bench_static, "ccx_run", ccx_run)
    monkeypatch.setattr(bench_elasticity, "ccx_run", ccx_run)  # its iterative runs
    monkeypatch.setattr(_default_call, "run", user_call)
    monkeypatch.setattr(_part_call, "run", part_run)
    monkeypatch.setattr(_part_call, "deck", lambda build, msh, deck, analysis: (
        open(deck, "w").write("*NODE\n*STEP\n*STATIC\n*END STEP\n"), 6)[1])
    monkeypatch.setattr(sys, "argv", ["bench_static.py", "--build", str(tmp_path), "--threads", "1,4",
                                      "--methods", "direct", "--repeat", "1", "--part-threads", "1,4",
                                      "--part-msh", str(tmp_path / "part.msh")])
    bench_static.main()
    out = capsys.readouterr().out.splitlines()
    # the solver's row, the user's call and the part's on 4 threads
    rows = [line for line in out if line.split()[:1] == ["4"]]
    assert len(rows) == 3
    for row in rows:
        assert says in row and (ratio == "-" or f" {ratio} " in row)
        assert ("goal NOT checked" in row) == (ratio == "-")


@pytest.mark.parametrize("serial_s, failed", [
    (40.0, False),
    # CalculiX's serial run beat its run on 4 threads (20 s): a loaded machine, no ratio and the
    # goals unchecked (the old rows took 0.05 against the 4 threads' run and met every goal)
    (10.0, True),
])
def test_modal_scale_rows_take_no_ratio_to_calculix_slower_on_4_threads_than_on_1(
        monkeypatch, capsys, serial_s, failed):
    import _default_call
    import bench_modal
    freqs = [float(k + 1) for k in range(50)]

    def driver(exe, args, threads, address_limit=None):
        if "deck" in args:
            return {}
        key = "factor" if args[args.index("--buckle") + 1] else "freq"
        rec = {f"{key}_{k + 1}": repr(v) for k, v in enumerate(freqs[:args[args.index("--modes") + 1]])}
        return dict(rec, wall=1.0, reason="factor", iterations="9", peak_mb="10", solver="direct",
                    unknowns="100")
    monkeypatch.setattr(bench_modal, "driver", driver)
    monkeypatch.setattr(bench_modal, "ccx_frequencies", lambda folder, modes, heading, threads=1: (
        20.0 if threads == 4 else serial_s, freqs[:modes]))
    monkeypatch.setattr(_default_call, "ccx_deck", lambda deck, element: None)
    monkeypatch.setattr(_default_call, "run", lambda *a, **k: {
        "wall": 1.0, "freqs": freqs[:10], "unknowns": "100", "iterations": "9", "peak_mb": "10", "solver": "direct"})
    assert bench_modal.scale_rows("modal", True, True, "build", 1e-4) == failed
    out = capsys.readouterr().out
    for name in ("10 modes", "50 modes", "buckling 4"):
        row = next(line for line in out.splitlines() if line.strip().startswith(name))
        assert ("slower on 4 threads than on 1" in row and "NOT met" in row) == failed
        assert (" 0.05 " in row) != failed


@pytest.mark.parametrize("foam_8, ratio", [
    (5e-8, "0.60"),
    # rhoCentralFoam on 8 ranks slower than on 1 (1e-7 s per cell and step): a loaded machine, no
    # ratio (the old rows gave 0.15 against the slower run and met the goal)
    (2e-7, None),
])
def test_flow_compressible_rows_take_no_ratio_to_rhocentralfoam_slower_on_8_ranks(
        monkeypatch, capsys, foam_8, ratio):
    import json
    import types
    from bench import bench_flow
    monkeypatch.setattr(bench_flow, "FOAM_RC", os.devnull)  # "OpenFOAM installed"
    monkeypatch.setattr(bench_flow, "MISSED", [])
    for name in ("rho_central_case", "write_msh", "set_types", "foam"):
        monkeypatch.setattr(bench_flow, name, lambda *a, **k: None)
    density = {}

    def driver(cmd, **kw):  # the flow driver: 1e-8 s per cell and stage, one density for every run
        case = "sod" if "sod" in cmd else "wedge"
        cells = int(cmd[cmd.index("sod") + 1]) if case == "sod" else int(cmd[-5]) * int(cmd[-4])
        density[case] = np.full(cells, 2.0)
        density[case].tofile(cmd[-1])
        return types.SimpleNamespace(stdout=json.dumps({"s_per_cell_stage": 1e-8, "cells": cells,
                                                        "steps": bench_flow.COMPRESSIBLE_STEPS}))
    monkeypatch.setattr(bench_flow.subprocess, "run", driver)
    monkeypatch.setattr(bench_flow, "foam_stamped", lambda folder, command: ("", "-np" in command))
    monkeypatch.setattr(bench_flow, "foam_steps", lambda parallel, cells: (
        foam_8 if parallel else 1e-7, bench_flow.COMPRESSIBLE_STEPS))
    monkeypatch.setattr(bench_flow, "foam_density_at_end",
                        lambda folder, centres, h: density[os.path.basename(folder)])
    bench_flow.compressible(types.SimpleNamespace(build="build", quick=True, repeat=1))
    rows = [line for line in capsys.readouterr().out.splitlines() if line.startswith("8 worker(s)")]
    assert len(rows) == 2  # the tube and the wedge
    for row in rows:
        assert (f"ratio {ratio} (goal <= 1: met)" in row) if ratio else "slower on 8 ranks than on 1" in row
    assert len(bench_flow.MISSED) == (0 if ratio else 2)


def _designprops_window(monkeypatch, hit_seconds, one_behind=False):
    """bench_designprops with its window stood in for: the panel builds (20 ms on the worker) the
    spacing its field holds (with ``one_behind``, the one it held before the keystroke) 0.15 s after
    the last keystroke and answers it 0.1 s later; a cached preview takes ``hit_seconds``."""
    import time
    import types
    import bench_designprops
    from qorvane import geometry
    monkeypatch.setattr(geometry, "gmsh_command", lambda: "gmsh")
    monkeypatch.setattr(sys, "argv", ["bench_designprops.py", "--quick"])
    jobs = []

    def later(seconds, f):
        jobs.append((time.perf_counter() + seconds, f))

    class Root:
        def update(self):
            for job in [j for j in jobs if j[0] <= time.perf_counter()]:
                jobs.remove(job)
                job[1]()

        def destroy(self):
            pass

    class Builder:
        def __init__(self):
            self.cache, self.waiting = {"block": None}, 0

        def busy(self):
            return self.waiting > 0

        def _build(self, key, g, quality):  # the worker's part
            time.sleep(0.02)
            self.cache[key] = None

    class Var:
        def __init__(self, value):
            self.value = value

        def get(self):
            return self.value

        def set(self, value):
            if one_behind:
                ask()
            self.value = value
            if not one_behind:
                ask()

    builder = Builder()
    ws = types.SimpleNamespace(builder=builder, feats=[], _asked=0, _answered=0, _shown_key=None, prop=None)

    def ask():
        # the panel's delay, then the build (the builder's attribute, as its worker calls it), its
        # answer at the builder's next poll; settings seen before are answered from the cache
        ws._asked += 1
        number, key = ws._asked, ws.prop.v["spacing"].get()

        def start():
            if number != ws._asked:
                return
            if key in builder.cache:
                ws._answered = number
                return
            builder.waiting += 1
            builder._build(key, {"features": [{"params": {"spacing": float(key)}}]}, "view")

            def poll():
                builder.waiting -= 1
                ws._answered = number
            later(0.1, poll)
        later(0.15, start)

    def open_property(feature, index, new):
        ws.prop = types.SimpleNamespace(v={"spacing": Var("0.02")}, preview=preview)
        ask()

    def preview(force=False):
        ws._asked += 1
        time.sleep(hit_seconds)
        ws._answered = ws._asked
    ws.open_property = open_property
    app = types.SimpleNamespace(project={"geometry": {"features": []}}, load_project=lambda p, path: None,
                                switch_workspace=lambda name: None,
                                workspaces=types.SimpleNamespace(design=ws))
    monkeypatch.setattr(bench_designprops, "design_window", lambda geometry: (Root(), app))
    return bench_designprops


def test_designprops_holds_a_cached_preview_against_the_build_on_the_builders_worker(monkeypatch, capsys):
    # the build was timed from the panel's opening to its preview shown, the panel's delay and the
    # builder's poll included: a cached preview at 6 % of a 20 ms build met the goal of 2 % there
    assert _designprops_window(monkeypatch, 0.0012).main() == 1
    out = capsys.readouterr().out
    assert "builds for 10 keystrokes 100 ms apart: 1" in out and "goals: MISSED" in out


@pytest.mark.parametrize("one_behind, code", [(False, 0), (True, 1)])
def test_designprops_keystrokes_build_what_the_field_holds_after_the_last(monkeypatch, capsys, one_behind, code):
    # one build for ten keystrokes met the goal whatever it built: a panel one keystroke behind
    # showed the spacing before the last one typed
    assert _designprops_window(monkeypatch, 0.0001, one_behind).main() == code
    out = capsys.readouterr().out
    assert "builds for 10 keystrokes 100 ms apart: 1 (goal 1)" in out
    assert ("not the preview of what was typed" in out) == one_behind


def _design_window(monkeypatch, long_pad, fine_handover=0.0, fine_request=0.0):
    """The Design workspace's builder for bench_design's main, its runs stood in for: a build
    takes 0.05 s on its worker (a 50 mm pad 0.02 s, a 2 m one ``long_pad``) and its result is
    handed over 0.2 s later (a fine one 0.235 s later, after ``fine_handover`` seconds of the
    Tk thread's; the fine one's request takes ``fine_request`` seconds of it)."""
    import json
    import time
    import types
    import bench_design
    from qorvane.cad import session
    monkeypatch.setattr(session, "available", lambda: True)
    monkeypatch.setattr(session, "close", lambda: None)
    monkeypatch.setattr(sys, "argv", ["bench_design.py", "--quick"])
    jobs = []

    class Root:
        def after(self, ms, f):
            jobs.append((time.perf_counter() + ms / 1000.0, f))

        def update(self):
            for job in [j for j in jobs if j[0] <= time.perf_counter()]:
                jobs.remove(job)
                job[1]()

        def destroy(self):
            pass
    root = Root()

    class Builder:
        def __init__(self):
            self.cache, self.waiting = {}, []

        def quality(self, fine):
            return "fine" if fine else "gl"

        def busy(self):
            return bool(self.waiting)

        def _build(self, key, g, quality):  # the worker's part
            depth = g["features"][0]["params"].get("depth") if len(g["features"]) == 1 else None
            time.sleep(long_pad if depth == 2.0 else 0.02 if depth == 0.05 else 0.05)

        def get(self, g, callback, fine=False):
            key = json.dumps([g, fine], sort_keys=True, default=str)
            if key in self.cache:
                callback(self.cache[key])
                return
            bracket = len(g["features"]) > 1
            if fine and bracket:
                time.sleep(fine_request)
            self.waiting.append(key)
            self._build(key, g, self.quality(fine))
            mesh = types.SimpleNamespace()

            def poll():  # the result handed over a while later
                if fine and bracket:
                    time.sleep(fine_handover)
                self.waiting.remove(key)
                self.cache[key] = mesh
                callback(mesh)
            root.after(235 if fine and bracket else 200, poll)

        def wait(self, timeout=120.0):
            while self.waiting:
                root.update()
                time.sleep(0.002)
    app = types.SimpleNamespace(workspaces=types.SimpleNamespace(design=types.SimpleNamespace(builder=Builder())))
    monkeypatch.setattr(bench_design, "design_window", lambda geometry: (root, app))
    return bench_design


def test_design_bench_holds_builds_by_the_builders_own_time_on_its_worker(monkeypatch, capsys):
    # a build was timed to its result handed over at the builder's next poll: 0.2 s of waiting on
    # each pad let a long part of 0.65 s meet "3 x a short one of 0.02 s + 0.5 s"
    assert _design_window(monkeypatch, 0.65).main() == 1
    pads = [line for line in capsys.readouterr().out.splitlines() if line.startswith("holed pad")]
    assert len(pads) == 2 and all(line.endswith("MISSED") for line in pads)


def test_design_bench_heartbeat_holds_the_fine_builds_handover(monkeypatch, capsys):
    # the heartbeat was read as soon as the builder had handed the fine build over: the gap that
    # held the hand-over (0.3 s of the Tk thread here) had no beat after it and went unseen
    bench_design = _design_window(monkeypatch, 0.05, 0.3)
    assert bench_design.main() == 1
    # the other rows' gaps are the stand-in's sleeps, which a busy machine stretches: only the
    # fine build's verdict is the test's
    fine = [line for line in capsys.readouterr().out.splitlines() if line.startswith("fine build")]
    assert len(fine) == 1 and fine[0].endswith("MISSED")


def test_design_bench_heartbeat_counts_the_fine_builds_request(monkeypatch, capsys):
    # the first beat came 50 ms after the fine build's request had returned: 0.3 s of the Tk
    # thread in the request itself went unseen
    bench_design = _design_window(monkeypatch, 0.05, fine_request=0.3)
    assert bench_design.main() == 1
    fine = [line for line in capsys.readouterr().out.splitlines() if line.startswith("fine build")]
    assert len(fine) == 1 and fine[0].endswith("MISSED")


@pytest.mark.skipif(not os.environ.get("DISPLAY"), reason="needs a display")
@pytest.mark.parametrize("kept", [
    False,
    # the settings took the theme asked, the palette painted stayed the light one
    True,
])
def test_rebuild_bench_counts_only_a_rebuild_painted_in_the_theme_asked(monkeypatch, capsys, kept):
    import bench_rebuild
    from qorvane.gui import look
    real = look.make_palette
    if kept:
        monkeypatch.setattr(look, "make_palette", lambda theme, accent: real("light", accent))
    monkeypatch.setenv("QORVANE_HOME", os.environ.get("QORVANE_TEST_HOME", "/tmp"))
    monkeypatch.setattr(sys, "argv", ["bench_rebuild.py", "--quick"])
    got = bench_rebuild.main()
    out = capsys.readouterr().out
    assert ("painted the palette of 'light'" in out) == kept
    # (a fast rebuild on a loaded machine is not asked of this test)
    assert (got == 1) if kept else ("no rebuild timed" not in out)


_ASKED = ["analysis", "geometry", "material", "mesh"]


def _WRITTEN(kind, nbytes=1000, rows=None, points=None):
    return {"kind": kind, "bytes": nbytes, "rows": rows, "points": points}
_SECTION = {"title": "Temperature (\u00b0C) on the section x = 0.5 m", "drawn": True,
            "section": {"on": True, "axis": "x", "value": 0.5, "flat": False, "arrows": True}}


@pytest.mark.parametrize("path, done, code, says", [
    ("theme", {"themes": [["dark", "dark"], ["light", "light"]]}, 0, ""),
    # the change to the dark theme rebuilt nothing: the window stayed light, and its path timed
    # no theme change
    ("theme", {"themes": [["light", "light"], ["light", "light"]]}, 1, "not dark then light"),
    # the settings said dark while the window still painted the light palette
    ("theme", {"themes": [["dark", "light"], ["light", "light"]]}, 1, "not dark then light"),
    ("theme", {"themes": []}, 1, "not dark then light"),
    ("step-change", {"steps": _ASKED, "asked": _ASKED}, 0, ""),
    # a step left as it was (the window kept the one before): no step change timed there
    ("step-change", {"steps": _ASKED[:2] + ["geometry", "mesh"], "asked": _ASKED}, 1, "the steps shown were"),
    ("section-large", {"section": _SECTION}, 0, ""),
    # the tick drew nothing new: the view still held the whole model's field
    ("section-large", {"section": dict(_SECTION, title="Temperature (\u00b0C)")}, 1, "not the section"),
    # the title set, the figure never painted after it
    ("section-large", {"section": dict(_SECTION, drawn=False)}, 1, "not the section"),
    # the section the panel left is not the one timed
    ("section-large", {"section": dict(_SECTION, section=dict(_SECTION["section"], on=False))}, 1, "not the section"),
    ("section-large", {"section": dict(_SECTION, section=dict(_SECTION["section"], flat=True))}, 1, "not the section"),
    ("section-large", {}, 1, "not the section"),
    ("export-csv", {"nodes": 100, "written": _WRITTEN("csv", rows=100)}, 0, ""),
    ("export-vtk", {"nodes": 100, "written": _WRITTEN("vtk", points=100)}, 0, ""),
    ("sheet-png", {"written": _WRITTEN("png")}, 0, ""),
    # the export ended with a file of its header alone, or of half the nodes (the old bench took
    # any file that was there)
    ("export-csv", {"nodes": 100, "written": _WRITTEN("csv", rows=0)}, 1, "holds 0 rows"),
    ("export-vtk", {"nodes": 100, "written": _WRITTEN("vtk", points=50)}, 1, "holds 50 points"),
    # a file of another kind than asked, or an empty one
    ("export-pdf", {"nodes": 100, "written": _WRITTEN("svg")}, 1, "no PDF file"),
    ("gl-svg", {"nodes": 100, "written": _WRITTEN("svg", nbytes=0)}, 1, "no SVG file"),
    ("sheet-pdf", {}, 1, "no PDF file"),
])
def test_window_paths_count_only_where_the_window_did_what_was_asked(monkeypatch, capsys, path, done, code, says):
    import bench_window
    import _bytecode
    monkeypatch.setenv("DISPLAY", ":99")
    monkeypatch.setattr(sys, "argv", ["bench_window.py", "--only", path])
    monkeypatch.setattr(_bytecode, "compile_package", lambda *a: None)
    monkeypatch.setattr(bench_window, "run", lambda name, cpu, home: dict(
        {"gap": 0.04, "cpu": 0.05, "gap_cpu": 0.05, "slowest": "f 0.05 s", "errors": []}, **done))
    assert bench_window.main() == code
    row = next(line for line in capsys.readouterr().out.splitlines() if line.startswith(path))
    assert ("MISSED" in row and says in row) == bool(code)


@pytest.mark.parametrize("drawn, same", [
    (lambda values: values, True),
    # the field drawn at other nodes: the same colours, each at another corner (the old digest
    # sorted each colour channel on its own and took it)
    (lambda values: values[::-1], False),
    # one node's colour other
    (lambda values: np.where(np.arange(len(values)) == 7, values.max(), values), False),
], ids=["as-solved", "nodes-reversed", "one-node-off"])
def test_contours_count_only_each_colour_at_its_own_corner(monkeypatch, drawn, same):
    import bench_contours2d
    from qorvane import plot
    real = plot.field
    anchor = bench_contours2d.time_side("anchor", 8, 1)
    monkeypatch.setattr(plot, "field", lambda mesh, values, **k: real(mesh, drawn(np.asarray(values)), **k))
    ours = bench_contours2d.time_side("ours", 8, 1)
    assert ours["triangles"] == anchor["triangles"] == ours["made"]
    assert (ours["colours"] == anchor["colours"]) == same


@pytest.mark.parametrize("synced_faces, synced_volume, ok, says", [
    (12, 1.0, True, None),
    # the synchronised anchor built another part: its ratio was printed, its part never compared
    (12, 1.1, False, "the synchronised anchor has 12 faces and volume 1.1"),
    (14, 1.0, False, "the synchronised anchor has 14 faces"),
])
def test_design_rebuild_compares_every_anchors_part_with_the_kernels(monkeypatch, capsys, synced_faces,
                                                                      synced_volume, ok, says):
    import bench_design_rebuild as R
    built = {"direct": {"first": 2.0, "floor": 0.05}, "synced": {"first": 4.0}, "kernel": {"first": 2.0, "last": 0.1}}

    class Child:
        def __init__(self, which, part):
            self.which = which
            self.faces = synced_faces if which == "synced" else 12

        def run(self, what, k):
            volume = synced_volume if self.which == "synced" else 1.0
            return {"t": built[self.which][what], "faces": self.faces, "volume": volume}

        def close(self):
            pass
    monkeypatch.setattr(R, "_Child", Child)
    met, notes = R._part_row("plate10", 2)
    assert met is ok
    assert (says is None and not notes) or any(says in n for n in notes)


@pytest.mark.parametrize("cases, shed", [
    ("", ["cantilever 290k", "tet10 plate, hole", "conduction tet4"]),
    # the cases asked for: only those of them --quick leaves out are named
    ("thick,conduction", ["thick fine", "conduction 300k", "conduction tet4"]),
    ("thick coarse", []),
])
def test_choice_quick_names_the_cases_it_leaves_out(monkeypatch, capsys, cases, shed):
    import bench_choice
    ran = []

    def solve(build, case, msh, method, threads, cores, max_gb, direct_mb=None):
        ran.append(case)
        return {"wall": {"auto": 1.0, "direct": 1.2, "iterative": 2.0}[method], "solver": "direct",
                "iterations": 0, "unknowns": 27, "answer": 1e-3, "peak_mb": 10.0, "nonzeros": 100,
                "flops": 1e4, "reason": "the factor is within the crossover"}
    monkeypatch.setattr(bench_choice, "solve", solve)
    monkeypatch.setattr(bench_choice, "plate_hole_mesh", lambda build, size, folder: pytest.fail("not quick"))
    monkeypatch.setattr(bench_choice, "SHORT_REPEATS", 1)
    monkeypatch.setattr(sys, "argv", ["bench_choice.py", "--quick", "--threads", "1", "--repeats", "1"]
                        + (["--cases", cases] if cases else []))
    assert bench_choice.main() == 0
    out = capsys.readouterr().out
    named = [line for line in out.splitlines() if line.startswith("--quick:")]
    assert all(name in (named[0] if named else "") for name in shed) and bool(named) == bool(shed)
    assert all(c in [k for n, k in bench_choice.CASES if n in bench_choice.QUICK] for c in ran)


def test_design_rebuild_sketch_build_timed_in_a_session_as_it_comes(monkeypatch):
    # the timed build ran in a session whose features were split into a script and a naming
    # request: not the user's build
    import types

    import bench_design_rebuild as R
    from qorvane.cad import kernel as K
    from qorvane.cad import session

    class Session:
        def __init__(self, timeout=None):
            pass

        def geo(self, text, folder=None):
            return []

        def feature(self, text, naming, folder=None):
            return [], []
    builds = []

    def build(g, s=None):
        builds.append(type(s).feature is Session.feature)
        s.feature("script", {})
        return types.SimpleNamespace(error=None, faces=[0] * 30)  # the faces of 5 rectangles, extruded
    monkeypatch.setattr(session, "Session", Session)
    monkeypatch.setattr(K, "build", build)
    side = R._Sketch(5)
    del builds[:]
    rec = side.run("build", 1)
    assert builds[0] is True, "the timed build did not run in a session as it comes"
    assert set(rec) == {"build", "script", "naming"}


@pytest.mark.parametrize("extra, named", [
    (["--quick"], True),
    # the problems asked for: no tet10 plate was meant to run
    (["--quick", "--problems", "elastic:4"], False),
    (["--problems", "elastic:4"], False),
])
def test_cholesky_quick_names_the_tet10_plates_it_leaves_out(monkeypatch, tmp_path, capsys, extra, named):
    import bench_cholesky
    monkeypatch.setattr(bench_cholesky, "run", lambda exe, problem, threads, mode, cores: _cholesky_record(mode))
    monkeypatch.setattr(bench_cholesky, "tet10_plate_apart", lambda size, folder: pytest.fail("no plate"))
    (tmp_path / "bench").mkdir()
    (tmp_path / "bench" / "cholesky").write_text("")
    monkeypatch.setattr(sys, "argv", ["bench_cholesky.py", "--build", str(tmp_path), "--threads", "1",
                                      "--repeat", "1", "--cores", ""] + extra)
    bench_cholesky.main()
    assert ("--quick: the tet10 plates with a hole" in capsys.readouterr().out) == named


def _plate_picture(h, w, scale=1.0, mirror=False, swap=False, legend=False):
    """A picture as the views draw one: a vertical grey gradient behind a slanted plate, red
    on its left half and blue on its right (`swap`: the other way), `scale` times the size,
    leaning the other way when `mirror`; `legend` adds a colour bar at the right."""
    img = np.zeros((h, w, 3), dtype=np.uint8)
    img[:] = np.linspace(250, 200, h).astype(np.uint8)[:, None, None]
    rows, cols = np.mgrid[0:h, 0:w]
    y = (rows - h / 2) / (scale * h / 4)
    x = (cols - w / 2) / (scale * w / 4)
    lean = -0.6 if mirror else 0.6
    plate = (np.abs(y) <= 1.0) & (np.abs(x - lean * y) <= 1.0 - 0.3 * y)
    left = (x - lean * y) < 0
    red, blue = (200, 30, 40), (30, 60, 200)
    img[plate & (left != swap)] = red
    img[plate & (left == swap)] = blue
    if legend:
        img[h // 5:4 * h // 5, w - 30:w - 20] = blue
        img[h // 5:h // 2, w - 30:w - 20] = red
    return img


@pytest.mark.parametrize("theirs, fault", [
    # the same drawing at another size, beside a legend: one picture
    (_plate_picture(160, 200, scale=0.7, legend=True), ""),
    (_plate_picture(160, 200, mirror=True), "silhouettes overlap"),
    (_plate_picture(160, 200, swap=True), "colours agree"),
    (np.full((160, 200, 3), 230, dtype=np.uint8), "draws nothing"),
    (None, "not taken"),
])
def test_glview_ratio_only_for_the_same_picture(theirs, fault):
    import bench_glview
    got = bench_glview.picture_fault(_plate_picture(120, 150), theirs)
    assert (fault in got) if fault else got == ""


_FIELD = np.array([0.0, -1.5e-3, 4.0e-4, -7.0e-4])


@pytest.mark.parametrize("theirs, second, missed", [
    (_FIELD, _FIELD, None),
    # the largest |u| agree, another dof is off: the old rows compared the largest alone
    (np.array([0.0, -1.5e-3, 4.0e-4, 7.0e-4]), _FIELD, "answers differ"),
    # BoomerAMG wrote no answer, or one of other dofs
    (None, _FIELD, "answers differ"),
    (_FIELD[:3], _FIELD, "answers differ"),
    # our second run has the largest |u| of the first and other bits elsewhere
    (_FIELD, _FIELD + np.array([0.0, 0.0, 1e-19, 0.0]), "fields that are not the same bits"),
])
def test_amg_answers_compared_dof_by_dof(monkeypatch, capsys, theirs, second, missed):
    import argparse
    import bench_amg
    turn = []

    def ours_api(problem, size, method, threads, cores, pythonpath):
        turn.append(method)
        field = second if turn.count(method) == 2 else _FIELD
        return dict(_amg_run(), field=field.copy())
    monkeypatch.setattr(bench_amg, "ours_api", ours_api)
    monkeypatch.setattr(bench_amg, "write_system", lambda build, problem, size, path: "")
    monkeypatch.setattr(bench_amg, "boomeramg", lambda tool, path, ranks, cores, block=3: {
        "iterations": "30", "total_s": "4.0", "peak_mb": "400", "max_u": repr(1.5e-3), "field": theirs})
    monkeypatch.setattr(bench_amg, "MISSED", [])
    args = argparse.Namespace(cores="0-3", threads="1", repeat=2, problem=["elasticity"], size=["4x2x2"],
                              quick=False, pythonpath=".", agree=1e-5, build="build")
    bench_amg.api_table(args, "tool")
    out = capsys.readouterr().out
    if missed is None:
        assert bench_amg.MISSED == [] and "[time <=" in out
    else:
        assert any(missed in str(m) for m in bench_amg.MISSED), bench_amg.MISSED
        assert ("[time <=" in out) == (missed != "answers differ")


@pytest.mark.parametrize("failed, ratio", [
    (None, "  1.00"),
    # a build that failed (at either size) built no part: its time has no ratio
    ("rectangles 2000", "-"),
    ("rectangles 500", "-"),
])
def test_sketch_large_build_ratio_only_of_built_parts(capsys, failed, ratio):
    rows = [dict(row, build=1e-4 * row["lines"], build_error="the part failed" if row["case"] == failed else None)
            if row["kind"] == "rectangles" else dict(row) for row in _large_sketch_rows()]
    bench_sketch._report_large(rows)
    line = next(x for x in capsys.readouterr().out.splitlines() if x.startswith("rectangles 2000"))
    assert line.split("(")[0].rstrip().endswith(ratio)


@pytest.mark.parametrize("assembly, missed", [
    (1.0, False),
    # a run without the library's assembly line: the speed-up goal went unchecked and unsaid
    (None, True),
])
def test_amg_poisson_assembly_speed_up_not_checked_is_missed(monkeypatch, capsys, assembly, missed):
    import argparse
    import bench_amg

    def ours_api(problem, size, method, threads, cores, pythonpath):
        rec = dict(_amg_run(), assembly=assembly / threads if assembly else None)
        rec["linear solve"] = 0.5 / threads
        return {k: v for k, v in rec.items() if v is not None}
    monkeypatch.setattr(bench_amg, "ours_api", ours_api)
    monkeypatch.setattr(bench_amg, "write_system", lambda build, problem, size, path: "")
    monkeypatch.setattr(bench_amg, "boomeramg", lambda tool, path, ranks, cores, block=3: {
        "iterations": "30", "total_s": "4.0", "peak_mb": "400", "max_u": repr(1.5e-3)})
    monkeypatch.setattr(bench_amg, "triad_gbs", lambda build, t, cores: None)
    monkeypatch.setattr(bench_amg, "MISSED", [])
    args = argparse.Namespace(cores="0-3", threads="1,4", repeat=1, problem=["poisson"], size=["4"],
                              quick=False, pythonpath=".", agree=1e-5, build="build")
    bench_amg.api_table(args, "tool")
    capsys.readouterr()
    assert any("assembly speed-up" in str(m) for m in bench_amg.MISSED) == missed, bench_amg.MISSED
