"""Linear-algebra benchmarks: sparse product bandwidth, PCG against SciPy, multigrid.

Usage: /usr/bin/python3 bench/bench_linalg.py [--build DIR] [--quick]

Runs the driver ``linalg_bench`` (built with -DQOR_BENCH=ON) and prints three
tables, each against a reference measured in the same run:

1. y = A x on the 7-point 3D Poisson matrix (100^3): bytes moved per second
   (values, column indices, row pointers, x and y once each) divided by the
   bandwidth of a STREAM-style triad a = b + s c over the same worker threads.
   Goal: >= 0.6 with 8 workers, on 8 processors (with fewer, 8 workers share them
   and the goal is not checked: missed).
2. Jacobi-preconditioned CG, time per iteration on the same system against
   SciPy's ``cg`` with the same preconditioner (fixed iteration count), each
   in a process of its own (SciPy's and our one-thread run in turn twice, the
   fastest of each kept); every run is pinned (taskset) to the first T of
   the processors this process may use for T threads, SciPy's to the first.
   SciPy's cg runs on one thread: the speed-up is printed for our one-thread
   run only, and only where both relative residuals ||b - A x|| / ||b|| of the
   x each returned after the same iterations (ours worked out by the driver
   after its clock, not PCG's recurrence) agree within 1e-6 (relative); more
   threads print their time alone.
3. PCG with the aggregation multigrid against Jacobi-PCG on 3D Poisson
   32^3 .. 100^3: iterations to 1e-8 (goal <= 30, nearly independent of the
   size) and total time including the preconditioner set-up; both must have
   converged, the x each returned within 2e-8 of b (relative).
A missed goal, or PCG answers that differ, make the bench exit 1.
The three are kernels inside a solve, with no scripting call of their own: the user's
path to them, ``Conduction(...).solve()`` and ``Elasticity(...).solve()``, is timed
against BoomerAMG by bench/bench_amg.py and against both forced methods by
bench/bench_choice.py.
"""

import argparse
import math
import os
import subprocess
import sys

import numpy as np
import scipy.sparse as sp


def _cores(count):
    """The first `count` processors this process may run on, as a taskset list: ours on T threads and
    the reference run on the same first processors."""
    return ",".join(str(c) for c in sorted(os.sched_getaffinity(0))[:count])


def _driver(build, args, threads):
    exe = os.path.join(build, "bench", "linalg_bench")
    if not os.path.exists(exe):
        sys.exit(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build it")
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    out = subprocess.run(["taskset", "-c", _cores(threads), exe, *map(str, args)], env=env, capture_output=True,
                         text=True, check=True).stdout
    rec = {}
    for line in out.splitlines():
        key, value = line.split(None, 1)
        rec[key] = value
    return rec


def _poisson3d(n):
    t = sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1])
    i = sp.eye(n)
    return (sp.kron(sp.kron(i, i), t) + sp.kron(sp.kron(i, t), i) + sp.kron(sp.kron(t, i), i)).tocsr()


MISSED = []  # the goals the run missed: the bench then exits 1
ROUNDS = 2  # runs of SciPy's cg and of ours on one thread, in turn


def _spmv_table(build, n, triad_len, thread_counts):
    print(f"\n1. sparse product on 3D Poisson {n}^3 against a triad of {triad_len} values")
    print(f"{'threads':>8} {'spmv GB/s':>10} {'triad GB/s':>11} {'ratio':>6}  goal")
    processors = len(os.sched_getaffinity(0))  # the runs' taskset holds at most these
    for threads in thread_counts:
        r = _driver(build, ["spmv", n, 20, triad_len], threads)
        spmv = float(r["spmv_bytes"]) / float(r["spmv_seconds"]) / 1e9
        triad = float(r["triad_bytes"]) / float(r["triad_seconds"]) / 1e9
        goal = ""
        if threads == 8 and processors < threads:
            # workers sharing processors: another measure than the goal's
            goal = f">= 0.6 NOT checked ({processors} processors for {threads} workers)"
            MISSED.append(f"sparse product at 8 workers: {processors} processors, goal not checked")
        elif threads == 8:
            met = spmv / triad >= 0.6  # a rate that is not a number meets nothing
            goal = ">= 0.6 " + ("met" if met else "MISSED")
            if not met:
                MISSED.append(f"sparse product at 8 workers: {spmv / triad:.2f} of the triad")
        print(f"{threads:>8} {spmv:>10.1f} {triad:>11.1f} {spmv / triad:>6.2f}  {goal}")


# SciPy's cg with the Jacobi preconditioner, in a process of its own: seconds per iteration.
SCIPY_CG = r"""
import sys, time
import numpy as np
import scipy.sparse.linalg as spla
sys.path.insert(0, sys.argv[1])
from bench_linalg import _poisson3d
n, iterations = int(sys.argv[2]), int(sys.argv[3])
a = _poisson3d(n)
b = np.ones(a.shape[0])
d = a.diagonal()
jacobi = spla.LinearOperator(a.shape, matvec=lambda r: r / d)
t0 = time.perf_counter()
x, _ = spla.cg(a, b, tol=1e-30, atol=0.0, M=jacobi, maxiter=iterations)
seconds = (time.perf_counter() - t0) / iterations
print(np.linalg.norm(b - a @ x) / np.linalg.norm(b), seconds)
"""


def _pcg_table(build, n, iterations, thread_counts):
    print(f"\n2. Jacobi-PCG on 3D Poisson {n}^3, {iterations} iterations, against SciPy cg (serial, in a "
          f"process of its own on processor {_cores(1)}, the first of ours)")
    # SciPy's cg is serial, against our one thread: its NumPy's BLAS (the dot products) on
    # one thread too, not on as many as the machine has, all on the one pinned processor
    env = dict(os.environ, OMP_WAIT_POLICY="PASSIVE", OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")

    def scipy_cg():
        out = subprocess.run(["taskset", "-c", _cores(1), sys.executable, "-c", SCIPY_CG,
                              os.path.dirname(os.path.abspath(__file__)), str(n), str(iterations)], env=env,
                             capture_output=True, text=True, check=True).stdout
        return tuple(float(v) for v in out.split()[-2:])
    # SciPy and our one-thread run in turn, ROUNDS times, the fastest of each kept
    scipy_runs, one = [], []
    for _ in range(ROUNDS):
        scipy_runs.append(scipy_cg())
        one.append(_driver(build, ["pcg", n, "jacobi", 1e-30, iterations], 1))
    if len({res for res, _ in scipy_runs}) != 1:
        MISSED.append("SciPy's cg: another residual in another run")
    scipy_res, scipy_it = scipy_runs[0][0], min(sec for _, sec in scipy_runs)
    print(f"{'threads':>8} {'ms/iter':>8} {'scipy ms/iter':>14} {'speed-up':>9} {'residual':>9} {'scipy res':>9}")
    for threads in sorted({1, *thread_counts}):
        r = (min(one, key=lambda rec: float(rec["iteration_seconds"])) if threads == 1 else
             _driver(build, ["pcg", n, "jacobi", 1e-30, iterations], threads))
        # the residual of the x returned (the recurrence's can hold while x is wrong)
        ours, res = float(r["iteration_seconds"]), float(r.get("true_residual", "nan"))
        if threads == 1 and len({rec.get("true_residual") for rec in one}) != 1:
            MISSED.append("Jacobi-PCG on 1 thread: another residual in another run")
        # a residual that is not finite (within any relative distance of inf) is no answer
        if not (math.isfinite(res) and math.isfinite(scipy_res) and abs(res - scipy_res) <= 1e-6 * scipy_res):
            MISSED.append(f"Jacobi-PCG on {threads} thread(s): residual {res:.6e}, SciPy's {scipy_res:.6e}")
            speed = "differ"
        else:
            speed = f"{scipy_it / ours:.2f}" if threads == 1 else "-"
        print(f"{threads:>8} {ours * 1e3:>8.2f} {scipy_it * 1e3:>14.2f} {speed:>9} {res:>9.3e} {scipy_res:>9.3e}")


def _amg_table(build, sizes, threads):
    print(f"\n3. PCG to 1e-8 on 3D Poisson, multigrid against Jacobi ({threads} threads)")
    print(f"{'n':>5} {'rows':>9} {'amg its':>8} {'jacobi its':>11} {'amg s':>7} {'jacobi s':>9} "
          f"{'setup s':>8} {'speed-up':>9}  goal its <= 30")
    for n in sizes:
        amg = _driver(build, ["pcg", n, "amg", 1e-8, 5000], threads)
        jac = _driver(build, ["pcg", n, "jacobi", 1e-8, 5000], threads)
        ta, tj = float(amg["total_seconds"]), float(jac["total_seconds"])
        # each reached 1e-8 in the x it returned (within twice that: the recurrence's residual
        # stops the iterations), not in its recurrence alone
        solved = [name for name, rec in (("multigrid", amg), ("Jacobi", jac))
                  if not (rec.get("converged") == "1" and float(rec.get("true_residual", "nan")) <= 2e-8)]
        ok = "ok" if int(amg["iterations"]) <= 30 and not solved else "MISSED"
        if int(amg["iterations"]) > 30:
            MISSED.append(f"multigrid PCG on {n}^3: {amg['iterations']} iterations")
        for name in solved:
            rec = amg if name == "multigrid" else jac
            MISSED.append(f"{name} PCG on {n}^3: residual of its answer {rec.get('true_residual')} "
                          f"(converged {rec.get('converged')}), not 1e-8")
        print(f"{n:>5} {amg['rows']:>9} {amg['iterations']:>8} {jac['iterations']:>11} {ta:>7.2f} {tj:>9.2f} "
              f"{float(amg['setup_seconds']):>8.2f} {tj / ta:>9.2f}  {ok}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    args = ap.parse_args()
    build = os.path.abspath(args.build)
    nproc = len(os.sched_getaffinity(0))  # the processors the runs are pinned to
    threads = sorted({1, 8, nproc}) if not args.quick else sorted({8, nproc})
    if args.quick:
        _spmv_table(build, 60, 16_000_000, threads)
        _pcg_table(build, 60, 30, threads)
        _amg_table(build, [32, 48], 8)
    else:
        _spmv_table(build, 100, 48_000_000, threads)
        _pcg_table(build, 100, 50, threads)
        _amg_table(build, [32, 48, 64, 80, 100], 8)
    if MISSED:
        print("missed: " + "; ".join(MISSED))
    return 1 if MISSED else 0


if __name__ == "__main__":
    sys.exit(main())
