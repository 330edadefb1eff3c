"""Flow solver results do not depend on the number of worker threads."""

import json
import os
import subprocess

from ._support import probe_path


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
