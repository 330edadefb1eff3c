"""Flow solver results do not depend on the number of worker threads."""

import json
import os
import subprocess
import sys

import pytest

from qorvane import geometry

from ._support import ROOT, probe_path


def run_probe(threads, cells_per_side=96, iterations=8):
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    proc = subprocess.run([probe_path("qor-fv", "qor-fv-probe"), str(cells_per_side), str(iterations)], env=env,
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    return json.loads(proc.stdout)


def test_cavity_and_compressible_steps_are_bit_identical_for_1_2_4_and_8_workers():
    runs = [run_probe(t) for t in (1, 2, 4, 8)]
    assert [r["threads"] for r in runs] == [1, 2, 4, 8]
    assert len({r["digest"] for r in runs}) == 1, runs
    assert runs[0]["continuity"] > 0


def test_a_65536_cell_cavity_is_bit_identical_for_1_2_4_and_8_workers():
    # above the length from which inner products are threaded
    runs = [run_probe(t, 256, 2) for t in (1, 2, 4, 8)]
    assert len({r["digest"] for r in runs}) == 1, runs


def test_runs_past_the_first_relaxation_trials_are_bit_identical_for_1_4_and_8_workers():
    # 60 iterations: the default velocity relaxation has tried another value and come back
    runs = [run_probe(t, 48, 60) for t in (1, 4, 8)]
    assert len({r["digest"] for r in runs}) == 1, runs


TUNNEL = """
import hashlib, sys
sys.path.insert(0, {root!r})
import numpy as np
from qorvane.gui import templates
from qorvane.study import Study
p = templates.cylinder_didari_2d()
p["geometry"]["didari"].update(upstream=4.0, downstream=8.0, side=4.0, body_size=0.1,
                               wake_size=0.25)
p["solver"].update(max_iter=30)
s = Study.from_project(p)
mesh = s.mesh()
r = s.solve()
h = hashlib.sha256(np.ascontiguousarray(mesh.nodes).tobytes())
for name in ("vx", "vy", "pressure"):
    h.update(r.field(name).tobytes())
print(h.hexdigest(), repr(r.value("coefficients")["Cd"]))
"""


@pytest.mark.skipif(geometry.find_gmsh() is None, reason="needs the gmsh program")
def test_a_tunnel_meshed_and_solved_on_the_script_path_is_bit_identical_for_any_count_setting():
    # unset, 1, and 3 for the libraries too: Gmsh's mesh once moved with each variable more
    # where PYTHONPATH was unset (Gmsh then adds it to the list, which is copied)
    script = TUNNEL.format(root=ROOT)
    runs = []
    for counts in ({}, {"QORVANE_THREADS": "1"},
                   {"QORVANE_THREADS": "3", "OMP_NUM_THREADS": "3", "OPENBLAS_NUM_THREADS": "3"}):
        env = {k: v for k, v in os.environ.items() if not k.endswith("_NUM_THREADS")
               and k not in ("QORVANE_THREADS", "PYTHONPATH")}
        env.update(counts)
        proc = subprocess.run([sys.executable, "-c", script], env=env, cwd=ROOT,
                              capture_output=True, text=True, timeout=300)
        assert proc.returncode == 0, proc.stderr
        runs.append(proc.stdout.split()[-2:])
    assert len({tuple(r) for r in runs}) == 1, runs
