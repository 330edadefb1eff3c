"""qorvane.study loads NumPy without a pool of BLAS threads unless the user asks for one."""

import os
import pathlib
import subprocess
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[1]
# Threads of the process after the import, and whether the BLAS variable is left set.
CODE = ("import os\n{first}from qorvane.study import Study\n"
        "print(len(os.listdir('/proc/self/task')), 'OPENBLAS_NUM_THREADS' in os.environ)\n")
BLAS_VARIABLES = ("OPENBLAS_NUM_THREADS", "GOTO_NUM_THREADS", "OMP_NUM_THREADS")


def threads_after_import(first="", **env):
    clean = {k: v for k, v in os.environ.items() if k not in BLAS_VARIABLES}
    # Four processors at least, so that a pool of BLAS threads would show.
    cpus = ",".join(map(str, sorted(os.sched_getaffinity(0))[:4]))
    out = subprocess.run(["taskset", "-c", cpus, sys.executable, "-c", CODE.format(first=first)], cwd=ROOT,
                         env={**clean, **env}, capture_output=True, text=True, check=True).stdout.split()
    return int(out[0]), out[1] == "True"


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="fewer than four processors")
def test_study_loads_numpy_with_one_blas_thread_and_leaves_the_environment_as_it_was():
    assert threads_after_import() == (1, False)


@pytest.mark.skipif(len(os.sched_getaffinity(0)) < 4, reason="fewer than four processors")
@pytest.mark.parametrize("first, env, kept", [
    ("", {"OPENBLAS_NUM_THREADS": "3"}, True),
    ("", {"OMP_NUM_THREADS": "3"}, False),
    ("import numpy\n", {}, False),
])
def test_a_pool_the_user_asked_for_is_kept(first, env, kept):
    count, left = threads_after_import(first, **env)
    assert count >= 3
    assert left == kept
