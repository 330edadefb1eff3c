"""Solver core: J2 plasticity per Newton iteration against the numeric
factorisation alone, and the hex8 stiffness assembly rate per thread.

Usage: /usr/bin/python3 bench/bench_solver_core.py [--build DIR] [--quick] [--threads 8] [--repeats 3]
       [--assembly-only]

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
Assembly: the stiffness assembly into a kept pattern (by coloured tiles of
consecutive cells, each cell's matrix computed and added by the same worker
through node-pair offsets kept for the pattern), best of five per run and
best of --repeats runs per worker count (the counts in turn); the
once-per-pattern colouring and offsets are printed apart. "found" is the
static solve's own assembly, which keeps no offsets: each cell's positions
found where it is computed. Goal: 150,000
elements per second per thread or more, and at least 1.9 / 3.6 / 6.5x at
2 / 4 / 8 threads.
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
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--assembly-only", action="store_true")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "solver_core")

    n = 16 if args.quick else 32
    if not args.assembly_only and plastic(exe, n, args.threads):
        return 1
    assembly(exe, args)
    return 0


def plastic(exe, n, threads):
    print(f"J2 plasticity, hex8 block {n}x{n}x{n}, {threads} threads")
    print(f"  {'solver':>9} {'choice':>6} {'iterations':>10} {'solves':>6} {'analysis s':>10} "
          f"{'per iteration s':>15} {'per solve s':>11} {'factorisation s':>15} {'ratio':>6} {'per solve':>9}"
          f"  goal <= 1.3 (direct, per iteration)")
    for choice in ("auto", "direct"):
        p = driver(exe, ["plastic", n, n, n, choice], threads)
        if "error" in p:
            print("plasticity failed:", p["error"])
            return 1
        per_it, per_solve, factor = float(p["per_iteration_s"]), float(p["per_solve_s"]), float(p["factor_s"])
        print(f"  {p['solver']:>9} {choice:>6} {p['iterations']:>10} {p['solves']:>6} {float(p['analysis_s']):>10.3f} "
              f"{per_it:>15.3f} {per_solve:>11.3f} {factor:>15.3f} {per_it / factor:>6.2f} {per_solve / factor:>9.2f}",
              flush=True)
    print(f"  ({p['unknowns']} unknowns, {p['factor_entries']} factor entries, automatic direct limit "
          f"{p['direct_entries']})")
    return 0


def assembly(exe, args):
    size = (40, 20, 20) if args.quick else (60, 30, 30)
    counts = sorted({1, 2, 4, 8, args.threads})
    # The worker counts in turn, args.repeats rounds: the machine's load
    # changes from run to run, so each count keeps its best run.
    best, extra, found = {}, {}, {}
    for _ in range(args.repeats):
        for t in counts:
            a = driver(exe, ["assembly", *size], t)
            rate = float(a["cells_per_s"])
            if rate > best.get(t, 0.0):
                best[t], extra[t] = rate, a
            found[t] = max(found.get(t, 0.0), float(a["found_cells_per_s"]))
    print(f"hex8 stiffness assembly, {size[0] * size[1] * size[2]} cells, best of {args.repeats} runs per count "
          f"(load {os.getloadavg()[0]:.1f})")
    print(f"  {'threads':>7} {'cells/s':>10} {'per thread':>10} {'speed-up':>8} {'found c/s':>10} {'speed-up':>8} "
          f"{'colouring s':>11} {'offsets s':>9}  goal >= 150000 per thread; >= 1.9 / 3.6 / 6.5 at 2 / 4 / 8")
    for t in counts:
        a = extra[t]
        print(f"  {t:>7} {best[t]:>10.0f} {best[t] / t:>10.0f} {best[t] / best[1]:>8.2f} {found[t]:>10.0f} "
              f"{found[t] / found[1]:>8.2f} {float(a['colouring_s']):>11.4f} {float(a['positions_s']):>9.4f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
