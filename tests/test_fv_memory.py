"""The flow solver's memory on a 3D cavity of hexahedra: what the solver holds per cell."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Peak resident kilobytes before the solver is built (mesh made) and after three outer
# iterations: the difference is the solver's (its mesh, pattern, matrices, multigrid, scratch).
CODE = """
import resource
from qorvane.model import Flow, Mesh
mesh = Mesh.cuboid(1, 1, 1, 40, 40, 40, "hex8")
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
f = Flow(mesh, density=1.0, viscosity=0.01)
f.wall("top", velocity=[1, 0, 0])
f.settings(max_iter=3)
f.solve(report_every=0)
print(before, resource.getrusage(resource.RUSAGE_SELF).ru_maxrss)
"""


# On four threads too: the threaded set-up must leave nothing in the workers' malloc arenas.
@pytest.mark.parametrize("threads", ["1", "4"])
def test_a_3d_cavity_holds_at_most_1_85_kilobytes_per_cell(threads):
    # Freed blocks always go back to the system (a fixed mmap threshold), so that the peak
    # counts what the solver holds rather than where the allocator's heap happened to grow.
    env = dict(os.environ, QORVANE_THREADS=threads, MALLOC_MMAP_THRESHOLD_="1048576")
    out = subprocess.run([sys.executable, "-c", CODE], cwd=ROOT, env=env, capture_output=True, text=True,
                         check=True).stdout.split()
    before, after = int(out[0]), int(out[1])
    per_cell = (after - before) * 1024 / 40 ** 3
    assert per_cell <= 1850, f"{per_cell:.0f} bytes per cell on {threads} thread(s)"
