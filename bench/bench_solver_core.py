"""Solver core: J2 plasticity per Newton iteration against the numeric
factorisation alone, the hex8 stiffness assembly rate per thread, and the
tet10 assembly's rates on one thread.

Usage: /usr/bin/python3 bench/bench_solver_core.py [--build DIR] [--quick] [--threads 8] [--repeats 5]
       [--assembly-only] [--rounds 7] [--cores LIST] [--colours] [--parts]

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
the factorisation forced. Goal: at most 1.3x with the factorisation, judged
only where both runs completed their load steps and their displacements (norms)
agree within PLASTIC_AGREE (else the goal is not checked, which counts as missed;
a missed goal exits non-zero after the other tables). The loop timed is the
library's ``solve_plastic``, which a script's ``Elasticity.plastic`` runs; it is
timed in the C++ driver because its goal is a ratio of two parts of one run (an
iteration and a factorisation), not the time of a call.
Assembly: the stiffness assembly into a kept pattern (by coloured tiles of
consecutive cells, each cell's matrix computed and added by the same worker
through node-pair offsets kept for the pattern; a tile starts once the tiles
before it on its nodes are added), and "found", the static solve's own
assembly, the library's ``assemble_plain_stiffness`` that
``ElasticityProblem::solve_on`` calls (with its own loop, whatever --colours
says), which keeps no offsets from one assembly to the next: in each assembly
the offsets of the cells without prescribed dofs found node by node (timed
with it), the other cells' positions found where each is computed; each run also assembles the matrix
once by each loop, and a found matrix other than the kept one (FOUND_AGREE,
relative to its largest entry) is missed. Every row runs for two elements in
turn: plain hex8, and "default", the element a user's solve assembles unless
told otherwise (hex8 with incompatible modes, each cell condensed by the
solve's own kernel), with the same goals; the driver names the element it
timed, and a run of another element than its row's is missed. Each of --repeats runs is one process (pinned to --cores when
given: on a machine shared with other work, pinned workers wait behind the
others' threads on their cores, so by default the system places them),
which times the worker counts 1, 2, 4, ... in turn for --rounds rounds and
keeps each count's best, so that the one-worker anchor and the threaded
counts meet the same conditions, by wall time and by the processor time of
all its threads (the rate the workers reach while they run, which a loaded
machine does not hide); the
speed-ups of every run are printed with the load before it, then their
median and lowest. --colours times the loop that waits for each colour too,
in the same runs; --parts the kernel alone and the adds alone. The
once-per-pattern colouring and offsets are printed apart. Goal: 150,000
elements per second per thread or more, and at least 1.9 / 3.6 / 6.5x at
2 / 4 / 8 threads; the bench exits non-zero when the wall rate per thread
at the full count misses 150,000 or a median wall speed-up misses its goal
(the processor rate beside it tells whether the code or the machine's load
missed it; a count --threads leaves out is a goal not checked, also missed).
Tet10: a box of 12,000 tet10 cells (six a cube) on one thread (the first of
--cores when given), the kernel alone, the adds alone, and both loops, each
run's best of --rounds, printed as medians by wall and processor time. No
other code runs beside them here, so the rows hold no speed goal and print no
ratio: they judge only that the static solve's assembly ("found") gives the
kept loop's matrix (FOUND_AGREE), that the driver timed tet10 cells, and that every rate was measured (a rate that
is not a positive number is missed); the bench exits non-zero when either fails.
"""

import argparse
import math
import os
import shutil
import statistics
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def driver(exe, args, threads, cores=None):
    """The driver's ``key=value`` lines; a failed run's with its ``error``."""
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    pin = ["taskset", "-c", cores] if cores and shutil.which("taskset") else []
    out = subprocess.run(pin + [exe] + [str(a) for a in args], env=env, capture_output=True, text=True)
    rec = dict(line.split("=", 1) for line in out.stdout.splitlines() if "=" in line)
    if out.returncode != 0:
        rec.setdefault("error", (out.stderr.strip() or f"exit status {out.returncode}")[-300:])
    return rec


#: A factorised Newton iteration's time over the numeric factorisation alone, at most.
PLASTIC_GOAL = 1.3
#: The two solver choices' displacements (their norms) are one answer within this, relative.
PLASTIC_AGREE = 1e-6


def plastic_verdict(runs):
    """The marks of the plasticity rows {"auto": rec, "direct": rec} and whether the goal is
    missed: the goal is the direct row's, judged only on a run that completed its load steps
    with the automatic choice's answer."""
    d, a = runs["direct"], runs["auto"]
    if d.get("converged") != "1":
        return {"direct": " [did not complete its load steps: goal NOT checked]"}, True
    if a.get("converged") != "1":
        return {"auto": " [did not complete its load steps]"}, True
    mine, ref = float(d["u_norm"]), float(a["u_norm"])
    # a norm of 0 (a model that did not move) or one that is not finite is no answer to agree with
    apart = (abs(mine - ref) / abs(ref) if ref != 0.0 and math.isfinite(ref) and math.isfinite(mine)
             else math.inf)
    if not apart <= PLASTIC_AGREE:
        return {"direct": f" [answer {apart:.1e} from the automatic choice's: goal NOT checked]"}, True
    factor = float(d["factor_s"])
    ratio = float(d["per_iteration_s"]) / factor if factor > 0.0 else math.nan
    if not math.isfinite(ratio):  # a time that is not a number, or none to divide by
        return {"direct": f" [per iteration {d['per_iteration_s']} s over a factorisation of {d['factor_s']} s "
                          "is no ratio: goal NOT checked]"}, True
    missed = not ratio <= PLASTIC_GOAL
    return {"direct": " [MISSED]" if missed else " [ok]"}, missed


# The found loop's matrix against the kept loop's: the same adds in the same order.
FOUND_AGREE = 1e-12


def found_fault(a, what):
    """What the driver's record ``a`` says is wrong with the found loop's matrix (against
    the kept loop's, ``found_differs``), or ""; no figure, or one not finite, is no answer."""
    d = float(a.get("found_differs", "nan"))
    return "" if d <= FOUND_AGREE else f"  {what}: the found loop's matrix differs from the kept loop's by {d:.3e}"


def _over(a, b):
    return a / b if b > 0.0 else math.nan


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--repeats", type=int, default=5)
    ap.add_argument("--assembly-only", action="store_true")
    ap.add_argument("--rounds", type=int, default=7)
    ap.add_argument("--cores", default=None, help="cores to pin the assembly runs to (a taskset list)")
    ap.add_argument("--colours", action="store_true", help="time the loop that waits for each colour too")
    ap.add_argument("--parts", action="store_true", help="time the kernel alone and the adds alone too")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "solver_core")

    n = 16 if args.quick else 32
    plastic_missed = False
    if not args.assembly_only:
        outcome = plastic(exe, n, args.threads)
        if outcome == "failed":
            return 1
        plastic_missed = outcome == "missed"
    missed = assembly(exe, args)
    return 1 if tet10_assembly(exe, args) or missed or plastic_missed else 0


def plastic(exe, n, threads):
    print(f"J2 plasticity, hex8 block {n}x{n}x{n}, {threads} threads")
    print(f"  {'solver':>9} {'choice':>6} {'iterations':>10} {'solves':>6} {'analysis s':>10} "
          f"{'per iteration s':>15} {'per solve s':>11} {'factorisation s':>15} {'ratio':>6} {'per solve':>9}"
          f"  goal <= {PLASTIC_GOAL} (direct, per iteration)")
    runs = {}
    for choice in ("auto", "direct"):
        p = driver(exe, ["plastic", n, n, n, choice], threads)
        if "error" in p:
            print("plasticity failed:", p["error"])
            return "failed"
        runs[choice] = p
    marks, missed = plastic_verdict(runs)
    for choice, p in runs.items():
        per_it, per_solve, factor = float(p["per_iteration_s"]), float(p["per_solve_s"]), float(p["factor_s"])
        print(f"  {p['solver']:>9} {choice:>6} {p['iterations']:>10} {p['solves']:>6} {float(p['analysis_s']):>10.3f} "
              f"{per_it:>15.3f} {per_solve:>11.3f} {factor:>15.3f} {_over(per_it, factor):>6.2f} {_over(per_solve, factor):>9.2f}"
              f"{marks.get(choice, '')}", flush=True)
    print(f"  ({p['unknowns']} unknowns, {p['factor_entries']} factor entries, automatic direct limit "
          f"{p['direct_entries']}; displacement norm {float(runs['auto']['u_norm']):.9e} automatic, "
          f"{float(runs['direct']['u_norm']):.9e} factorised)")
    return "missed" if missed else "ok"


# The assembly's speed-up over one worker, at least, by worker count (the wall clock's median).
SPEED_UP_GOALS = {2: 1.9, 4: 3.6, 8: 6.5}


#: The elements of the assembly rows: (the driver's word, the element it reports timing).
#: "default" is the element a user's solve assembles unless told otherwise (incompatible
#: modes, condensed in each cell); "hex8" the plain one; "tet10" the tet10 rows'.
ELEMENTS = {"hex8": ("", "hex8"), "default": ("modes", "hex8-modes")}
TET10 = {"tet10": ("tet10", "tet10")}


def element_fault(a, element, what):
    """What is wrong with the element the driver's record ``a`` timed for the row ``element``
    (a key of ELEMENTS or TET10), or "": a driver that timed another element times no row of this."""
    want = {**ELEMENTS, **TET10}[element][1]
    got = a.get("element")
    return "" if got == want else f"  {what}: the driver timed element {got!r}, not {want!r}"


def assembly(exe, args):
    size = (40, 20, 20) if args.quick else (60, 30, 30)
    cores = args.cores
    loops = ["ready", "colours"] if args.colours else ["ready"]
    kinds = ["kept", "found"] + (["kernel", "adds"] if args.parts else [])
    counts = [t for t in (1, 2, 4, 8, 16) if t < args.threads] + [args.threads]
    pinned = f"pinned to cores {cores}" if cores else "not pinned"
    print(f"hex8 stiffness assembly, {size[0] * size[1] * size[2]} cells, {args.repeats} runs {pinned}, "
          f"each the best of {args.rounds} rounds per worker count; plain hex8 and the default element "
          "(incompatible modes)")
    print("  goal >= 150000 cells/s per thread; speed-up >= 1.9 / 3.6 / 6.5 at 2 / 4 / 8 (each element)")
    # Per clock: "wall" (cells per second), "cpu" (cells per processor second
    # of all threads, times the worker count: the rate had no worker waited
    # for a core, which on a loaded machine the wall rate cannot show).
    clocks = ("wall", "cpu")
    rows = [(element, loop, kind) for element in ELEMENTS for loop in loops for kind in kinds]
    ratios = {row: {c: {t: [] for t in counts} for c in clocks} for row in rows}
    ones = {row: {c: [] for c in clocks} for row in rows}
    per_thread = {row: {c: [] for c in clocks} for row in rows}  # at the full count
    last = {}
    header = " ".join(f"{t:>6}" for t in counts[1:])
    print(f"  {'run':>3} {'load':>5} {'element':>7} {'loop':>7} {'what':>6} {'by':>4} {'1 thread c/s':>12}  "
          f"speed-up at {header}")
    # The elements and loops in turn within a run, so that each meets the same load.
    differs = False
    for run in range(args.repeats):
        for element, (word, _) in ELEMENTS.items():
            for loop in loops:
                load = os.getloadavg()[0]
                words = [w for w in (loop, "parts" if args.parts else "", word) if w]
                a = driver(exe, ["assembly", *size, args.rounds, *words], args.threads, cores)
                if "error" in a:
                    print(f"  assembly failed: {a['error']}")
                    return True
                last = a
                what = f"run {run + 1} ({element}, {loop})"
                for fault in (element_fault(a, element, what), found_fault(a, what)):
                    if fault:
                        print(fault + " [MISSED]")
                        differs = True
                for kind in kinds:
                    for clock, key in (("wall", kind), ("cpu", f"{kind}_cpu")):
                        one = float(a[f"{key}_1"])
                        ones[(element, loop, kind)][clock].append(one)
                        per_thread[(element, loop, kind)][clock].append(float(a[f"{key}_{counts[-1]}"]) / counts[-1])
                        row = []
                        for t in counts:
                            r = float(a[f"{key}_{t}"]) / one
                            ratios[(element, loop, kind)][clock][t].append(r)
                            if t > 1:
                                row.append(f"{r:>6.2f}")
                        print(f"  {run + 1:>3} {load:>5.1f} {element:>7} {loop:>7} {kind:>6} {clock:>4} {one:>12.0f}  "
                              f"{'':>11} {' '.join(row)}", flush=True)
    print(f"  over {args.repeats} runs (load {os.getloadavg()[0]:.1f} at the end):")
    missed = differs
    for (element, loop, kind), by_clock in ratios.items():
        for clock, per in by_clock.items():
            med = " ".join(f"{statistics.median(per[t]):>6.2f}" for t in counts[1:])
            low = " ".join(f"{min(per[t]):>6.2f}" for t in counts[1:])
            one = statistics.median(ones[(element, loop, kind)][clock])
            rates = per_thread[(element, loop, kind)][clock]
            full = statistics.median(rates)
            mark = ""
            if kind in ("kept", "found"):
                mark = " [ok]" if full >= 150000 else " [MISSED]"
                # The goals are the wall rate's; the processor rate says whether a miss is the code's.
                missed = missed or (clock == "wall" and not full >= 150000)
                if clock == "wall":
                    for t, goal in SPEED_UP_GOALS.items():
                        if t not in per:
                            mark += f" [speed-up at {t}: not run, NOT checked]"
                            missed = True
                        elif not statistics.median(per[t]) >= goal:
                            mark += f" [speed-up at {t} MISSED]"
                            missed = True
            print(f"  {element:>7} {loop:>7} {kind:>6} {clock:>4} 1 thread {one:>8.0f} c/s, {counts[-1]} threads {full:>8.0f} c/s "
                  f"per thread (range {min(rates):.0f}-{max(rates):.0f}); speed-up median {med}; lowest {low}{mark}")
    print(f"  colouring {float(last['colouring_s']):.4f} s, offsets {float(last['positions_s']):.4f} s "
          f"({last['colours']} colours)")
    return missed


TET10_SIZE = (20, 10, 10)


def tet10_assembly(exe, args):
    """The tet10 kernel alone, the adds alone and both loops on one thread,
    the median over the runs of each run's best rate. True when the found
    loop's matrix is not the kept loop's or a rate is not a positive number
    (no speed goal: nothing runs beside them to measure one against)."""
    size = TET10_SIZE
    core = args.cores.split(",")[0].split("-")[0] if args.cores else None
    cells = size[0] * size[1] * size[2] * 6
    print(f"tet10 stiffness assembly on 1 thread, {cells} cells, {args.repeats} runs "
          f"{'pinned to core ' + core if core else 'not pinned'}, each the best of {args.rounds} rounds")
    print("  no speed goal (no other code runs beside it): judged on the found loop's matrix and measured rates")
    kinds = ("kernel", "found", "kept", "adds")
    rates = {kind: {"wall": [], "cpu": []} for kind in kinds}
    print(f"  {'run':>3} {'load':>5} " + " ".join(f"{k + ' ' + c:>12}" for k in kinds for c in ("wall", "cpu")))
    differs = False
    for run in range(args.repeats):
        load = os.getloadavg()[0]
        a = driver(exe, ["assembly", *size, args.rounds, "ready", "parts", "tet10"], 1, core)
        if "error" in a:
            print(f"  tet10 assembly failed: {a['error']}")
            return True
        for fault in (element_fault(a, "tet10", f"run {run + 1}"), found_fault(a, f"run {run + 1}")):
            if fault:
                print(fault + " [MISSED]")
                differs = True
        row = []
        for kind in kinds:
            for clock, key in (("wall", f"{kind}_1"), ("cpu", f"{kind}_cpu_1")):
                rates[kind][clock].append(float(a[key]))
                row.append(f"{float(a[key]):>12.0f}")
        print(f"  {run + 1:>3} {load:>5.1f} {' '.join(row)}", flush=True)
    missed = False
    for kind in kinds:
        for clock in ("wall", "cpu"):
            r = rates[kind][clock]
            med = statistics.median(r)
            line = f"  {kind:>6} {clock:>4} median {med:>8.0f} c/s (range {min(r):.0f}-{max(r):.0f})"
            if not all(v > 0.0 and math.isfinite(v) for v in r):
                missed = True
                line += " [a rate not measured: MISSED]"
            print(line)
    return missed or differs


if __name__ == "__main__":
    sys.exit(main())
