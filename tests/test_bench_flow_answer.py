"""The flow bench's simpleFoam reference: its converged answer comes from a run that settled,
however many iterations that takes within the cap, and a row refuses its ratio only where
simpleFoam's own run does not get there (both codes stood in for)."""

import os
import types

import pytest

from bench import bench_flow

ANSWER = [0.2, -0.1, 0.05, 0.3]
SHAPE = [1.0, -0.5, 0.25, 0.1]


def history(iterations, rate, offset=0.0):
    """Profiles converging geometrically at `rate` per iteration to ANSWER + offset."""
    return [[a + offset + s * rate ** k for a, s in zip(ANSWER, SHAPE)] for k in range(1, iterations + 1)]


@pytest.fixture
def bench(monkeypatch):
    """The time-to-converged section on the 128 cavity with its runs stood in for: ours settles
    in 383 iterations on ANSWER; simpleFoam's runs follow `rates` (tight, at tutorial tolerances)."""
    monkeypatch.setattr(bench_flow, "FOAM_RC", os.devnull)  # "OpenFOAM installed"
    monkeypatch.setattr(bench_flow, "MISSED", [])
    monkeypatch.setattr(bench_flow, "user_call", lambda *a: None)
    ours = {"iterations": 383, "total_iterations": 2000, "converged": True, "seconds": 0.001,
            "loop_seconds": 0.001, "setup": 0.0, "load": "load 0", "profile": list(ANSWER)}
    monkeypatch.setattr(bench_flow, "ours_settled",
                        lambda args, kind, n, re_, workers, alpha_u, files: dict(ours))
    runs = []

    def start(tight_rate, default_rate, default_offset=0.0, **ours_run):
        ours.update(ours_run)
        def foam_run(folder, kind, n, re_, iterations, ranks, relax, tri_mesh=None, tight=False):
            runs.append((iterations, tight))
            if tight:
                return history(iterations, tight_rate), [0.01 * k for k in range(1, iterations + 1)]
            return (history(iterations, default_rate, default_offset),
                    [0.01 * k for k in range(1, iterations + 1)])

        monkeypatch.setattr(bench_flow, "foam_run", foam_run)
        bench_flow.cavity_converged(types.SimpleNamespace(build="build", quick=False, case=["128-re100"]))
        return runs
    return start


def test_a_reference_that_needs_more_iterations_than_the_first_run_is_run_longer(bench, capsys):
    # 0.992 per iteration: moves by 8e-5 over the last tenth of 1200 iterations, settled by 2400
    runs = bench(0.992, 0.995)
    out = capsys.readouterr().out
    assert bench_flow.MISSED == []
    # the answer's tight runs on 4 ranks, then the tight run on 1 rank that times
    # simpleFoam's fastest way to its answer there
    assert [r for r in runs if r[1]] == [(1200, True), (2400, True), (4800, True)]
    assert "simpleFoam's converged answer: 2400 iterations on 4 ranks" in out
    assert "runs of 1200, 2400 iterations" in out
    assert "did not settle" not in out and "never came within" not in out
    # two rows of 1 and 4 ranks, and the row at the defaults against the fastest way
    assert out.count("ratio 0.") == 6


def test_a_reference_that_never_settles_within_the_cap_prints_no_ratio(bench, capsys):
    runs = bench(0.99995, 0.995)
    out = capsys.readouterr().out
    cap = bench_flow.FOAM_CAP["quad"]
    assert runs[-1] == (cap, True) and all(tight for _, tight in runs)
    assert f"did not settle within {cap} iterations: no ratios" in out
    assert bench_flow.MISSED == ["cavity 128 x 128 Re 100: simpleFoam's tight run did not settle"]
    assert "ratio 0." not in out and "core(s): simpleFoam" not in out


@pytest.mark.parametrize("rate, offset, says", [
    (0.995, 3e-4, "it settled 3.0e-04 from it"),  # a run that converges elsewhere
    (0.99995, 0.0, "at its cap it may still move by"),  # a run still creeping at the cap
])
def test_a_row_refuses_its_ratio_only_where_simplefoams_run_does_not_get_there(bench, capsys, rate, offset,
                                                                               says):
    bench(0.992, rate, offset)
    out = capsys.readouterr().out
    assert out.count("never came within 1e-4 of its converged answer") == 4
    assert out.count(says) == 4
    # the goal at the defaults is on simpleFoam's fastest way to its own answer: its
    # tight linear solvers get there where its defaults do not
    assert out.count("simpleFoam's fastest way to its answer its tight linear solvers") == 2
    assert out.count("ratio 0.") == 2
    assert bench_flow.MISSED == []


def test_our_run_that_did_not_settle_gives_no_ratio(bench, capsys):
    # the iteration limit reached with the residual short and the profiles still moving at the end
    runs = bench(0.992, 0.995, converged=False, iterations=2000, total_iterations=2000)
    out = capsys.readouterr().out
    assert out.count("our run did not settle") == 2 and "ratio 0." not in out
    assert runs == []  # no simpleFoam run to compare with
    assert bench_flow.MISSED == [f"cavity 128 x 128 Re 100, {row}: our run did not settle"
                                 for row in ("own defaults", "same relaxation")]


@pytest.mark.parametrize("reference, error, counts", [
    (3e-4, 1e-5, True),     # ours on the grid-converged answer, simpleFoam's 3e-4 off
    (1.6e-4, 5e-5, True),   # ours 1.4e-4 off, simpleFoam's 1.6e-4
    (1.4e-4, 5e-5, False),  # ours 1.6e-4 off, simpleFoam's 1.4e-4: the farther, whatever the grid's own error
    (0.0, 1e-5, False),     # simpleFoam's on it, ours 3e-4 off
    (0.0, 3e-4, False),     # the same, though the grid's own error is as large as the codes' distance
])
def test_answers_apart_are_judged_against_the_grid_converged_one(bench, capsys, monkeypatch, reference, error,
                                                                 counts):
    # ours converges 3e-4 below simpleFoam's answer (ANSWER); the grid-converged one lies
    # `reference` below ANSWER
    grids = []

    def grid_reference(args, kind, n, re_, files, ours):
        grids.append(kind)
        return [a - reference for a in ANSWER], error

    monkeypatch.setattr(bench_flow, "GRID_REFERENCE", {"quad": (64, 128)})
    monkeypatch.setattr(bench_flow, "grid_reference", grid_reference)
    bench(0.992, 0.995, profile=[a - 3e-4 for a in ANSWER])
    out = capsys.readouterr().out
    assert grids == ["quad"]  # once for both rows
    assert out.count("the two codes' converged answers 3.0e-04 apart (more than 1e-4)") == 2
    assert out.count("from the grid-converged answer: ours") == 2
    if counts:
        assert out.count("ours is at least as near, the ratios count") == 2
        assert out.count("ratio 0.") == 6 and bench_flow.MISSED == []
    else:
        assert out.count("ours is the farther, no ratios") == 2
        assert "ratio 0." not in out
        assert bench_flow.MISSED == [
            "cavity 128 x 128 Re 100: the two codes' converged answers differ",
            "cavity 128 x 128 Re 100: ratio on 1 core(s) not checked",
            "cavity 128 x 128 Re 100: ratio on 4 core(s) not checked",
            "cavity 128 x 128 Re 100: the two codes' converged answers differ"]


def test_answers_apart_without_a_grid_converged_one_give_no_ratio(bench, capsys, monkeypatch):
    monkeypatch.setattr(bench_flow, "GRID_REFERENCE", {})
    bench(0.992, 0.995, profile=[a - 3e-4 for a in ANSWER])
    out = capsys.readouterr().out
    assert "ratio 0." not in out and "grid-converged" not in out
    assert bench_flow.MISSED.count("cavity 128 x 128 Re 100: the two codes' converged answers differ") == 2


@pytest.mark.parametrize("mesh", [None, "tri3d.msh"])
def test_the_skewed_cases_schemes_name_only_gradients_they_define(mesh):
    files = bench_flow.laminar_simple(100, bench_flow.FOAM_RELAX, skewed=mesh is not None)
    text = files["system/fvSchemes"][1]
    grads = text[text.index("gradSchemes {") + len("gradSchemes {"):].split("}")[0]
    defined = {entry.split()[0] for entry in grads.split(";") if entry.strip()}
    upwind = text.split("linearUpwind ")[1].split(";")[0].strip()
    assert upwind in defined or "default" in defined
    if mesh:
        # the schemes of ours on skewed cells: least squares, limited, skew-corrected fluxes
        assert upwind == "limitedGrad" and "cellLimited leastSquares 0.8" in grads
        assert "default leastSquares" in grads and "flux(HbyA) skewCorrected linear" in text
    else:
        assert grads.strip() == "default Gauss linear;" and "skewCorrected" not in text


@pytest.mark.parametrize("per_iteration_4, checked", [
    (0.005, True),
    # simpleFoam on 4 ranks slower than on 1 by each of its ways (a loaded machine): no ratio to it,
    # the goal on 4 cores unchecked (the old row took its ratio against the slower run and met it)
    (0.03, False),
])
def test_the_ratio_on_4_cores_needs_simplefoam_no_slower_than_on_1(bench, capsys, monkeypatch, per_iteration_4,
                                                                   checked):
    real = bench_flow.foam_until_settled

    def until_settled(kind, n, re_, iterations, ranks, *a, **k):
        # the stand-in's runs take 0.01 s an iteration; on 4 ranks per_iteration_4
        profiles, seconds, lengths = real(kind, n, re_, iterations, ranks, *a, **k)
        return profiles, [s * per_iteration_4 / 0.01 for s in seconds] if ranks == 4 else seconds, lengths
    monkeypatch.setattr(bench_flow, "foam_until_settled", until_settled)
    bench(0.992, 0.995)
    out = capsys.readouterr().out
    assert ("4 core(s): simpleFoam's fastest way to its answer its" in out) == checked
    assert ("ran slower than on 1 core" in out) != checked
    assert bench_flow.MISSED == ([] if checked else ["cavity 128 x 128 Re 100: ratio on 4 core(s) not checked"])
