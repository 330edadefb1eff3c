"""Solver core: J2 plasticity per Newton iteration against the numeric
factorisation alone, and the hex8 stiffness assembly rate per thread.

Usage: /usr/bin/python3 bench/bench_solver_core.py [--build DIR] [--quick] [--threads 8]

Plasticity: a hex8 block of about 100,000 unknowns (--quick: about 12,000)
pulled past yield in four load steps; the time per Newton iteration is the
whole analysis (pattern, the one ordering and analysis, assemblies,
factorisations and solves) over its iterations (residual assemblies, one per
predictor or correction), and the time per linear solve the same over its
linear solves (the loading-tangent predictor's second solve, with a
factorisation of its own, counted too), set against the numeric
factorisation of the same pattern alone, once with the solver the automatic
choice takes (above its factor-size limit, conjugate gradients: then the
ratio compares iterations with a factorisation and says little) and once with
the factorisation forced. Goal: at most 1.3x with the factorisation.
Assembly: the static solve's stiffness assembly into a kept pattern (by groups
of cells that share no node, each cell's node-pair positions found, its matrix
computed and added by the same worker), best of five, per worker count. Goal: 150,000 elements per second per thread or more, and at
least 6x at 8 threads.
"""

import argparse
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def driver(exe, args, threads):
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    out = subprocess.run([exe] + [str(a) for a in args], env=env, capture_output=True, text=True, check=True)
    return dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "solver_core")

    n = 16 if args.quick else 32
    print(f"J2 plasticity, hex8 block {n}x{n}x{n}, {args.threads} threads")
    print(f"  {'solver':>9} {'choice':>6} {'iterations':>10} {'solves':>6} {'analysis s':>10} "
          f"{'per iteration s':>15} {'per solve s':>11} {'factorisation s':>15} {'ratio':>6} {'per solve':>9}"
          f"  goal <= 1.3 (direct, per iteration)")
    for choice in ("auto", "direct"):
        p = driver(exe, ["plastic", n, n, n, choice], args.threads)
        if "error" in p:
            print("plasticity failed:", p["error"])
            return 1
        per_it, per_solve, factor = float(p["per_iteration_s"]), float(p["per_solve_s"]), float(p["factor_s"])
        print(f"  {p['solver']:>9} {choice:>6} {p['iterations']:>10} {p['solves']:>6} {float(p['analysis_s']):>10.3f} "
              f"{per_it:>15.3f} {per_solve:>11.3f} {factor:>15.3f} {per_it / factor:>6.2f} {per_solve / factor:>9.2f}",
              flush=True)
    print(f"  ({p['unknowns']} unknowns, {p['factor_entries']} factor entries, automatic direct limit "
          f"{p['direct_entries']})")

    size = (40, 20, 20) if args.quick else (60, 30, 30)
    print(f"hex8 stiffness assembly, {size[0] * size[1] * size[2]} cells")
    print(f"  {'threads':>7} {'cells/s':>10} {'per thread':>10} {'speed-up':>8}  goal >= 150000 per thread, >= 6x at 8")
    base = None
    for t in sorted({1, 2, 4, 8, args.threads}):
        a = driver(exe, ["assembly", *size], t)
        rate = float(a["cells_per_s"])
        base = base or rate
        print(f"  {t:>7} {rate:>10.0f} {rate / t:>10.0f} {rate / base:>8.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
