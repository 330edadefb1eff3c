"""A turbulent separated flow: the backward-facing step with k-omega SST, run with the defaults,
against simpleFoam on the same mesh."""

import numpy as np
import pytest

from bench.bench_flow import step_grid
from qorvane.model import Flow
from tests._support import step_mesh

# The step's grid (bench/bench_flow.py step_grid): in y the first cell 2e-3 at every wall,
# growing by 1.2; in x 2e-3 growing by 1.08 downstream of the step, 2e-2 by 1.15 upstream.
WALL_CELL = (2e-3, 1.2)

# simpleFoam (OpenFOAM v1912, kOmegaSST, SIMPLEC as its own cases run it, the same cells as one
# layer of hexahedra; bench/bench_flow.py step_case with wall_cell (2e-3, 1.2)) reattaches here.
SIMPLEFOAM_REATTACHMENT = 6.034


def step_flow():
    """Re_h 36,000 (U 1, nu 1/36000): a uniform inlet of intensity 5% and viscosity ratio 10, a
    pressure outlet, every other side a wall; k-omega SST without wall functions."""
    xs, ys = step_grid(WALL_CELL)
    mesh = step_mesh(xs, ys)
    f = Flow(mesh, 1.0, 1.0 / 36000).inlet("inlet", [1.0, 0.0]).outlet("outlet")
    return f.turbulence("sst"), ys


def reattachment(f, ys):
    """x_r / h: where u in the first row of cells along the bottom wall turns positive for good
    past x = 0.5, between the cell centres."""
    c, u = f.centres, f.velocity
    row = np.abs(c[:, 1] - 0.5 * (ys[0] + ys[1])) < 1e-12
    order = np.argsort(c[row, 0])
    x, ux = c[row, 0][order], u[row, 0][order]
    turns = [x[i] - ux[i] * (x[i + 1] - x[i]) / (ux[i + 1] - ux[i])
             for i in range(len(x) - 1) if ux[i] < 0 <= ux[i + 1] and x[i] > 0.5]
    return turns[-1]


def test_turbulent_step_converges_with_the_defaults_and_reattaches_where_simplefoam_does():
    f, ys = step_flow()
    seen = []
    r = f.solve(report_every=0, callback=seen.append)
    # k and omega relaxed by 0.7 lagged the flow: 1552 iterations, hundreds after continuity and
    # momentum fell below the tolerance; by 0.9 they settle with it.
    assert r["converged"] and r["iteration"] < 800
    # The run stops at the first iteration with k and omega below the tolerance too.
    keys = ("continuity", "momentum", "turbulence")
    below = [d["iteration"] > 3 and all(d[k] < 1e-6 for k in keys) for d in seen]
    assert below.index(True) == len(seen) - 1 and r["turbulence"] < 1e-6
    assert reattachment(f, ys) == pytest.approx(SIMPLEFOAM_REATTACHMENT, rel=0.02)


def test_the_step_through_study_at_the_project_defaults_converges_within_their_cap(tmp_path):
    # The bench's step (walls 1e-3 by 1.15) as the window's new CFD project sets it up: at most
    # 2000 iterations. k and omega relaxed by 0.7 held it there, "not converged", 6.4e-6 above the
    # tolerance (Flow at its own cap of 5000: converged after 3530).
    from bench._flow_call import project
    from bench.bench_flow import write_step_msh
    from qorvane.study import Study
    path = str(tmp_path / "step.msh")
    write_step_msh(path, False)
    study = Study.from_project(project("step", 0, 36000, path))
    try:
        raw = study.solve().raw
    finally:
        study.close()
    rows = raw["residuals"]
    assert raw["values"]["converged"] and len(rows) < 1200
    assert raw["summary"].startswith(f"Solution converged after {len(rows)} iterations.")
    assert rows.shape[1] == 5 and (rows[-1, 1:] < 1e-6).all()
