"""One way from an example project to its solution, headless, as scripts take it.

The suite goes through ``qorvane.Study`` (mesh, check, solve in the calling
thread) when the package has it; a tree without the study module meshes and
solves the same project through the window's runner, which is what ``Study``
calls underneath.  This module is the only place that chooses.
"""

import shutil
import tempfile

from qorvane.gui import runner

try:
    from qorvane.study import Study
except ImportError:  # the study facade is not in this tree yet
    Study = None

_STAND_INS = {"thermal": runner._solve_thermal, "cfd": runner._solve_cfd,
              "dynamics": runner._solve_dynamics}


def missing_run(analysis):
    """Why the run of ``analysis`` cannot be made in this build, or None when it can.

    A run not built yet is a stand-in that raises NotImplementedError before it
    reads its arguments; once the real run is in the tree this returns None.
    """
    run = _STAND_INS.get(analysis)
    if run is None:
        return None
    try:
        run(*[None] * (run.__code__.co_argcount))
    except NotImplementedError as e:
        return str(e)
    except Exception:  # the real run, refusing the dummy arguments
        return None
    return None


def solve(p):
    """Mesh and solve the project ``p``; returns (ResultRecord, mesh)."""
    if Study is not None:
        s = Study.from_project(p)
        try:
            r = s.solve()
        finally:
            shutil.rmtree(s._work, ignore_errors=True)
        return r.raw, r.mesh
    with tempfile.TemporaryDirectory(prefix="qorvane_acceptance_") as work:
        mesh, spec = runner.build_mesh(p, work)
        return runner.solve(p, spec), mesh
