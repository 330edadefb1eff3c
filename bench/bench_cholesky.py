"""Sparse Cholesky benchmark: our nested dissection and multifrontal factor
against METIS (factor size) and CHOLMOD supernodal (factor time).

Usage: /usr/bin/python3 bench/bench_cholesky.py [--build DIR] [--quick]
       [--problems elastic:24,poisson:50] [--mtx FILE ...] [--threads 1,8,15]

Each problem runs the driver `cholesky` once per worker count for our solver
(OpenBLAS held to one thread so that its idle workers do not compete) and
once for the references (OMP_NUM_THREADS and OPENBLAS_NUM_THREADS set to the
same worker count). Ratios are ours / reference measured in the same run:
entries/METIS is the factor size against METIS nested dissection,
time/CHOLMOD the factor time against CHOLMOD with its METIS ordering, and
time/CHOLMOD(ours) against CHOLMOD given our ordering (kernels alone),
solve/CHOL one solve against CHOLMOD's, block/CHOL a solve of 20 right-hand
sides at once against CHOLMOD's, ord/METIS our ordering time against METIS's
nested dissection, mem/CHOL the peak resident memory of the
process against CHOLMOD's (after its factor and solves). snodes and fund. count our
supernodes after and before amalgamation.
CHOLMOD's exact count of L for our ordering must equal our factor entries.
Where OpenBLAS does not recognise the processor it falls back to generic
kernels; OPENBLAS_CORETYPE (e.g. SKYLAKEX) in the environment is passed on.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def run(exe, problem, threads, reference):
    env = dict(os.environ)
    blas = str(threads) if reference else "1"
    env["OMP_NUM_THREADS"] = blas
    env["OPENBLAS_NUM_THREADS"] = blas
    cmd = [exe] + problem + ["--threads", str(threads)]
    cmd += ["--reference", "1", "--factor", "0"] if reference else ["--reference", "0"]
    out = subprocess.run(cmd, env=env, capture_output=True, text=True, check=True).stdout
    rec = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        rec[key] = value
    return rec


def ratio(a, b):
    try:
        return f"{float(a) / float(b):.2f}"
    except (TypeError, ValueError, ZeroDivisionError):
        return "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("--mtx", nargs="*", default=[], help="Matrix Market files (symmetric, lower triangle)")
    ap.add_argument("--threads", default=None, help="worker counts, comma separated")
    ap.add_argument("--problems", default=None, help="generated problems, e.g. elastic:24,poisson:50")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "cholesky")
    if not os.path.exists(exe):
        print(f"no driver at {exe}: build with -DQOR_BENCH=ON first")
        return 1
    procs = os.cpu_count() or 1
    if args.quick:
        problems = [("poisson 30", ["--poisson", "30"]), ("elastic 16", ["--elastic", "16"])]
    else:
        problems = [("poisson 50", ["--poisson", "50"]), ("elastic 24", ["--elastic", "24"]),
                    ("elastic 32", ["--elastic", "32"])]
    if args.problems:
        problems = []
        for item in args.problems.split(","):
            kind, _, size = item.partition(":")
            if kind not in ("elastic", "poisson") or not size.isdigit():
                ap.error(f"unknown problem {item!r}: use elastic:N or poisson:N")
            problems.append((f"{kind} {size}", [f"--{kind}", size]))
    problems += [(os.path.basename(f), ["--mtx", f]) for f in args.mtx]
    counts = [int(t) for t in args.threads.split(",")] if args.threads else sorted({1, 8, procs})

    head = (f"{'problem':<12} {'n':>8} {'nnz(A)':>10} {'thr':>3} {'entries':>11} {'/METIS':>6} {'flops':>9} "
            f"{'order':>6} {'analyse':>7} {'factor':>7} {'solve':>6} {'resid':>9} {'CHOLMOD':>7} "
            f"{'/CHOL':>5} {'/CHOL(ours)':>11} {'lnz':>4} {'snodes':>7} {'fund.':>7} {'solve/CHOL':>10} "
            f"{'block/CHOL':>10} {'ord/METIS':>9} {'mem/CHOL':>8}")
    print(head)
    failed = False
    for name, problem in problems:
        times = {}
        for t in counts:
            ours = run(exe, problem, t, reference=False)
            ref = run(exe, problem, t, reference=True)
            times[t] = float(ours["factor_s"])
            match = ref.get("entries_match", "-")
            failed = failed or match == "no" or float(ours["residual"]) >= 1e-12
            print(f"{name:<12} {ours['n']:>8} {ours['nnz']:>10} {t:>3} {ours['factor_entries']:>11} "
                  f"{ratio(ours['factor_entries'], ref.get('metis_factor_entries')):>6} "
                  f"{float(ours['flops']):>9.2e} {float(ours['order_s']):>6.3f} {float(ours['analyse_s']):>7.3f} "
                  f"{float(ours['factor_s']):>7.3f} {float(ours['solve_s']):>6.3f} {float(ours['residual']):>9.2e} "
                  f"{ref.get('cholmod_factor_s', '-'):>7} {ratio(ours['factor_s'], ref.get('cholmod_factor_s')):>5} "
                  f"{ratio(ours['factor_s'], ref.get('cholmod_given_factor_s')):>11} {match:>4} "
                  f"{ours.get('supernodes', '-'):>7} {ours.get('fundamental_supernodes', '-'):>7} "
                  f"{ratio(ours['solve_s'], ref.get('cholmod_solve_s')):>10} "
                  f"{ratio(ours.get('solve_block_s'), ref.get('cholmod_solve_block_s')):>10} "
                  f"{ratio(ours.get('order_s'), ref.get('metis_order_s')):>9} "
                  f"{ratio(ours.get('peak_rss_mb'), ref.get('cholmod_peak_rss_mb')):>8}", flush=True)
        if 1 in times and 8 in times:
            print(f"{name:<12} speed-up 1 -> 8 threads: {times[1] / times[8]:.2f}")
        if 8 in times and procs in times and procs != 8:
            print(f"{name:<12} {procs} threads / 8 threads time: {times[procs] / times[8]:.2f}")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
