"""Static hex8 cantilever: our elasticity solve against CalculiX on the same mesh.

Usage: /usr/bin/python3 bench/bench_elasticity.py [--build DIR] [--quick]
       [--threads 8] [--ccx-max 300000] [--direct-max-gb 8]
       [--size NXxNYxNZ ...] [--methods direct,iterative] [--no-scaling]
       [--scaling-size NXxNYxNZ] [--repeat 3] [--turns 2] [--agree 1e-4]

For each size (about 100k, 300k and 1M unknowns; --quick: about 10k and 30k)
the driver `elasticity` solves the cantilever directly and iteratively at the
given worker count, reporting the assembly rate (cells per second of the
library's "assembly" timing line, pattern included), the linear solve time
and the peak memory. CalculiX (C3D8, its default solver, as many threads;
OMP_WAIT_POLICY=PASSIVE, so that the idle threads of its OpenBLAS yield; a run on another count
than it prints, as on more threads than the machine's processors, stops the bench) solves the identical deck,
written by the driver, up to --ccx-max unknowns;
the difference is the largest displacement difference over the largest
displacement (CalculiX prints seven digits; answers of other nodes, or values that are not
finite, never agree) and the ratio our total wall time
over CalculiX's (goal <= 0.5), printed only where the difference is within
--agree (default 1e-4). In each row CalculiX and ours run in turn --turns
times (default 2), the fastest run of each kept; our displacements must be
the same bits in every run. Its iterative solver (SOLVER=ITERATIVE CHOLESKY) runs
on the same deck after each turn of ours: where every run of it reached our answer
and it was faster, the goal holds against it (its faster way; on more than one
thread it then runs once serially too, and where that run was faster the goal is
not checked). On more than one thread CalculiX also runs once
serially on each deck: a larger difference is checked against that run (its
threaded runs have been seen to return wrong displacements on a loaded machine;
its time is then its fastest threaded run with the serial answer, and where none
has it there is no ratio), and no ratio is taken to a threaded run slower than the
serial one (a loaded machine); answers that still differ give no ratio.
A row with no ratio up to --ccx-max (no CalculiX, answers that differ, its
threaded answer off) leaves its goal unchecked and fails the bench. A direct solve whose factor
would take more than --direct-max-gb is skipped and its size reported.
The rows "default" time what a user's script runs on the same cantilever, in a
Python process of its own: ``Elasticity(mesh, E, nu).solve()`` with the default
element (hex8 with incompatible modes) and the automatic solver choice
(bench/_default_call.py; total s is the process's wall time, start-up and
import included; solve s the call's; cells/s from the library's "assembly" timing
line of that call, pattern included), against CalculiX on the same deck with its
element of that formulation, C3D8I (its default solver, as many threads; a ratio
only where the answers agree within --agree, with the same goal and the same rule),
and a second line with CalculiX's iterative solver (SOLVER=ITERATIVE CHOLESKY) on that
deck: where its answer agrees too and it is faster, the goal holds against it (on more than one
thread it then runs once serially too, and where that run was faster there is no ratio to it and
the goal is not checked).
Last, the assembly rate of the largest case (or --scaling-size) per worker
count (1, 2, 4, 8, --threads and the processors this process may use), plain
hex8 and the default element (incompatible modes, what a user's solve
assembles), and tet10 on a box of half the cells per direction (six tetrahedra
a cube), the median of --repeat runs: cells per second, per thread (goal for
the default element >= 150k, at the counts the processors this process may use
allow) and the speed-up over one thread. A missed goal, a failed run or answers that
differ make the bench exit 1.
"""

import argparse
import math
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

import _ccx
import _default_call

HERE = os.path.dirname(os.path.abspath(__file__))
TIMING = re.compile(r"^\[qorvane\] (.+): (\d+\.\d{3}) s$")


def run(cmd, env=None, cwd=None):
    """(stdout, stderr, wall seconds, exit code) of one child process."""
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=env, cwd=cwd, capture_output=True, text=True)
    return proc.stdout, proc.stderr, time.monotonic() - t0, proc.returncode


def driver(exe, size, mode, threads, extra=()):
    env = dict(os.environ, QORVANE_TIMING="", QORVANE_THREADS=str(threads))
    out, err, wall, rc = run([exe, *map(str, size), mode, *extra], env=env)
    rec = {"wall": wall}
    for line in out.splitlines():
        k, _, v = line.partition("=")
        rec[k] = v
    for line in err.splitlines():
        m = TIMING.match(line)
        if m:
            stage = m.group(1).split(" (")[0]
            rec[stage] = float(m.group(2))
    if rc != 0 and mode != "assembly":
        rec["error"] = rec.get("error", err.strip()[-200:])
    return rec


def ccx_run(deck, threads, folder):
    env = dict(os.environ, OMP_NUM_THREADS=str(threads), CCX_NPROC_EQUATION_SOLVER=str(threads),
               CCX_NPROC_STIFFNESS=str(threads), CCX_NPROC_RESULTS=str(threads),
               OMP_WAIT_POLICY="PASSIVE")
    shutil.copy(deck, os.path.join(folder, "cantilever.inp"))
    t0 = time.monotonic()
    proc = subprocess.run(["ccx", "cantilever"], cwd=folder, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(proc.stdout[-1000:])
    _ccx.check_threads(proc.stdout, threads)
    u = []
    with open(os.path.join(folder, "cantilever.dat")) as f:
        for line in f:
            w = line.split()
            if len(w) == 4 and w[0].isdigit():
                u.append([float(v) for v in w[1:]])
    return wall, np.array(u)


def apart(u, ref):
    """The largest displacement difference of ``u`` from ``ref`` over the largest displacement
    of ``ref``; inf where the two answers are of other shapes (a run that printed fewer nodes),
    either holds a value that is not finite, or ``ref`` is nothing but zeros: no answer agrees then."""
    u, ref = np.asarray(u, dtype=float), np.asarray(ref, dtype=float)
    if u.shape != ref.shape or not ref.size or not (np.isfinite(u).all() and np.isfinite(ref).all()):
        return math.inf
    scale = np.abs(ref).max()
    return float(np.abs(u - ref).max() / scale) if scale > 0 else math.inf


def iterative_deck(deck):
    """The path of a copy of ``deck`` that sets CalculiX's iterative solver in place of its
    default."""
    with open(deck) as f:
        text = f.read()
    iterative = deck + ".iterative"
    text, steps = re.subn(r"(?m)^\*STATIC.*$", "*STATIC, SOLVER=ITERATIVE CHOLESKY", text)
    if steps != 1:  # else the run would be its default solver under the iterative one's name
        raise RuntimeError(f"{deck} holds {steps} *STATIC lines, not one: no iterative solver set")
    with open(iterative, "w") as f:
        f.write(text)
    return iterative


def ccx_iterative(deck, threads, folder, u, agree):
    """(wall seconds, difference to ``u``, whether within ``agree``) of CalculiX on ``deck``
    with its iterative solver in place of its default."""
    wall, u_t = ccx_run(iterative_deck(deck), threads, folder)
    rel = apart(u, u_t)
    return wall, rel, bool(rel <= agree)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--ccx-max", type=int, default=300000, help="largest problem given to CalculiX")
    ap.add_argument("--direct-max-gb", type=float, default=8.0, help="largest factor the direct runs may build")
    ap.add_argument("--size", action="append", default=[], help="cells per direction, as 200x20x20 (repeatable)")
    ap.add_argument("--methods", default="direct,iterative")
    ap.add_argument("--no-scaling", action="store_true", help="skip the assembly runs per worker count")
    ap.add_argument("--scaling-size", help="cells per direction of the assembly runs (default: the largest size)")
    ap.add_argument("--repeat", type=int, default=3, help="assembly runs per worker count and element (median)")
    ap.add_argument("--turns", type=int, default=2,
                    help="runs of each code per row against CalculiX, in turn (the fastest of each kept)")
    ap.add_argument("--agree", type=float, default=1e-4,
                    help="the largest relative displacement difference of two answers that agree")
    args = ap.parse_args()
    failed = False
    exe = os.path.join(args.build, "bench", "elasticity")
    if not os.path.exists(exe):
        print(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build", file=sys.stderr)
        return 1
    sizes = [(40, 8, 8), (60, 12, 12)] if args.quick else [(140, 14, 14), (200, 20, 20), (320, 32, 32)]
    if args.size:
        sizes = [tuple(int(v) for v in s.split("x")) for s in args.size]
    have_ccx = shutil.which("ccx") is not None
    if not have_ccx:
        print("ccx (CalculiX) is not installed (scripts/install-deps --bench): no CalculiX column and no "
              "ratios, so the goals against it are not checked")

    print(f"hex8 cantilever, {args.threads} threads")
    print(f"{'cells':>8} {'unknowns':>9} {'method':>9} {'cells/s':>10} {'solve s':>8} {'total s':>8} "
          f"{'peak MB':>8} {'iter':>6} {'ccx s':>7} {'ratio':>6} {'max diff':>9}")
    for size in sizes:
        with tempfile.TemporaryDirectory() as tmp:
            deck = os.path.join(tmp, "deck.inp")
            ana = driver(exe, size, "analyse", args.threads)
            factor_gb = int(ana["factor_entries"]) * 8 / 1e9
            ccx_wall, ccx_u, ccx_checked, ccx_wrong, ccx_slower = None, None, False, False, None
            serial_runs = {}

            def serial(d):
                """CalculiX's one serial run on the deck ``d`` (wall, u), made once: its answer
                decides where a threaded one is off ours, and no ratio is taken to a threaded
                run slower than it (a loaded machine)."""
                if d not in serial_runs:
                    serial_runs[d] = ccx_run(d, 1, tmp)
                return serial_runs[d]
            unknowns = 3 * (size[0]) * (size[1] + 1) * (size[2] + 1)
            with_ccx = have_ccx and unknowns <= args.ccx_max
            if with_ccx:
                driver(exe, size, "deck", 1, ["--inp", deck])
                deck_it = iterative_deck(deck)
            methods = []
            for method in args.methods.split(","):
                if method == "direct" and factor_gb > args.direct_max_gb:
                    print(f"{'':>8} {unknowns:>9} {method:>9}  skipped: factor of {factor_gb:.1f} GB "
                          f"({ana['flops']} flops)")
                else:
                    methods.append(method)
            # CalculiX and our methods in turn, --turns times, then CalculiX's iterative solver (its
            # other way to the answer); the fastest of each kept
            ccx_runs, it_runs, ours = [], [], {m: [] for m in methods}
            for k in range(max(1, args.turns)):
                if with_ccx:
                    ccx_runs.append(ccx_run(deck, args.threads, tmp))
                for method in methods:
                    out = os.path.join(tmp, f"u_{method}_{k}.txt")
                    ours[method].append((driver(exe, size, method, args.threads, ["--out", out]), out))
                if with_ccx and methods:
                    it_runs.append(ccx_run(deck_it, args.threads, tmp))
            if ccx_runs:
                ccx_wall, ccx_u = min(ccx_runs, key=lambda r: r[0])
            for method in methods:
                failed_run = next((r for r, _ in ours[method] if "error" in r), None)
                if failed_run is not None:
                    print(f"{'':>8} {unknowns:>9} {method:>9}  failed: {failed_run['error']}")
                    failed = True
                    continue
                rec, out = min(ours[method], key=lambda ro: ro[0]["wall"])
                u = np.loadtxt(out)
                note = ""
                if not all(np.array_equal(u, np.loadtxt(o)) for _, o in ours[method]):
                    note = "  NOT the same displacements in every run"
                    failed = True
                cells = int(rec["cells"])
                rate = f"{cells / rec['assembly']:.0f}" if rec.get("assembly") else "-"
                ratio = diff = "-"
                if ccx_wall is None and unknowns <= args.ccx_max:
                    note += "  no CalculiX: goal NOT checked"
                    failed = True
                if ccx_wall is not None:
                    rel = apart(u, ccx_u)
                    if not rel <= args.agree and not ccx_checked:
                        # CalculiX's threaded runs have returned wrong displacements on a loaded
                        # machine: check against one serial run before believing a difference;
                        # its time is then its fastest threaded run's with the serial answer
                        serial_wall, serial_u = serial(deck)
                        ccx_checked = True
                        sound = [r for r in ccx_runs
                                 if apart(r[1], serial_u) <= args.agree]
                        if sound:
                            ccx_wall = min(sound, key=lambda r: r[0])[0]
                            ccx_slower = serial_wall if args.threads > 1 and serial_wall < ccx_wall else None
                        else:
                            print(f"  (CalculiX with {args.threads} threads differs from its serial run; "
                                  "differences are against the serial run, and no ratio is taken to the "
                                  "threaded run's time)")
                            ccx_wrong = True
                        ccx_u = serial_u
                        rel = apart(u, ccx_u)
                    if rel <= args.agree and not ccx_wrong and args.threads > 1 and ccx_slower is None:
                        serial_wall = serial(deck)[0]
                        ccx_slower = serial_wall if serial_wall < ccx_wall else None
                    diff = f"{rel:.1e}"
                    if not rel <= args.agree:
                        note += f"  answers differ by more than {args.agree:.0e}: no ratio"
                        failed = True
                    elif ccx_slower is not None:
                        note += (f"  CalculiX ran slower on {args.threads} threads than on 1 ({ccx_slower:.1f} s): "
                                 "no ratio, goal NOT checked")
                        failed = True
                    elif not ccx_wrong:
                        ratio = f"{rec['wall'] / ccx_wall:.2f}"
                        # its iterative solver counts where every run of it reached our answer and the
                        # fastest beat its default solver, and not where it ran faster serially
                        wall_it = min(w for w, _ in it_runs)
                        reached = all(apart(u, u_t) <= args.agree for _, u_t in it_runs)
                        best, it_slower = ccx_wall, None
                        if reached and wall_it < ccx_wall:
                            best = wall_it
                            if args.threads > 1:
                                one = serial(deck_it)
                                it_slower = one[0] if apart(u, one[1]) <= args.agree and one[0] < wall_it else None
                        ratio = f"{rec['wall'] / best:.2f}"
                        note += (f"  (CalculiX's iterative solver {wall_it:.1f} s"
                                 + ("" if reached else ", not our answer")
                                 + (": its faster way, the ratio against it)" if best < ccx_wall else ")"))
                        if it_slower is not None:
                            note += (f"  its iterative solver ran slower on {args.threads} threads than on 1 "
                                     f"({it_slower:.1f} s): goal NOT checked")
                            failed = True
                        elif not rec["wall"] / best <= 0.5:
                            note += "  goal <= 0.5 NOT met" + (" against its iterative solver" if best < ccx_wall
                                                               else "")
                            failed = True
                    else:
                        note += "  CalculiX's threaded answer was off: no ratio, goal NOT checked"
                        failed = True
                ccx_s = f"{ccx_wall:.1f}" if ccx_wall is not None else "-"
                print(f"{cells:>8} {rec['unknowns']:>9} {method:>9} {rate:>10} {rec.get('linear solve', 0):>8.2f} "
                      f"{rec['wall']:>8.2f} {rec['peak_mb']:>8} {rec.get('iterations', '-'):>6} {ccx_s:>7} "
                      f"{ratio:>6} {diff:>9}{note}", flush=True)
            # the user's call (default element and solver choice) against C3D8I at CalculiX's default
            # solver and its iterative one, in turn --turns times, the fastest of each kept
            if with_ccx:
                shutil.copy(deck, deck + ".c3d8i")
                _default_call.ccx_deck(deck + ".c3d8i", "hex8")
            calls, c3d8i, iterative = [], [], []
            for k in range(max(1, args.turns)):
                if with_ccx:
                    c3d8i.append(ccx_run(deck + ".c3d8i", args.threads, tmp))
                out = os.path.join(tmp, f"u_default_{k}.npy")
                calls.append((_default_call.run(args.build, "static", size, args.threads, out), out))
                if with_ccx and "error" not in calls[-1][0]:
                    # CalculiX's other way to the same answer: its iterative solver
                    iterative.append(ccx_iterative(deck + ".c3d8i", args.threads, tmp,
                                                   _default_call.read_u(out), args.agree))
            failed_call = next((r for r, _ in calls if "error" in r), None)
            if failed_call is not None:
                print(f"{'':>8} {unknowns:>9} {'default':>9}  failed: {failed_call['error']}")
                failed = True
                continue
            rec, out = min(calls, key=lambda ro: ro[0]["wall"])
            u = _default_call.read_u(out)
            ratio = diff = ccx_s = "-"
            note = ""
            if not all(np.array_equal(u, _default_call.read_u(o)) for _, o in calls):
                note = "; NOT the same displacements in every run"
                failed = True
            if not with_ccx and unknowns <= args.ccx_max:
                note += "; no CalculiX: goal NOT checked"
                failed = True
            fastest = iterative_slower = None
            if with_ccx:
                wall_i, u_i = min(c3d8i, key=lambda r: r[0])
                rel = apart(u, u_i)
                threaded_off, slower = False, None
                if not rel <= args.agree:
                    # as above: one serial run decides; its time is then its fastest threaded run
                    # with the serial answer, and with none there is no ratio
                    serial_wall, serial_i = serial(deck + ".c3d8i")
                    sound = [r for r in c3d8i
                             if apart(r[1], serial_i) <= args.agree]
                    if sound:
                        wall_i, u_i = min(sound, key=lambda r: r[0])
                        note += f"; {len(c3d8i) - len(sound)} of {len(c3d8i)} C3D8I runs off its serial answer"
                        slower = serial_wall if args.threads > 1 and serial_wall < wall_i else None
                    else:
                        threaded_off, u_i = True, serial_i
                    rel = apart(u, u_i)
                if rel <= args.agree and not threaded_off and args.threads > 1 and slower is None:
                    serial_wall = serial(deck + ".c3d8i")[0]
                    slower = serial_wall if serial_wall < wall_i else None
                diff = f"{rel:.1e}"
                ccx_s = f"{wall_i:.1f}"
                # its iterative runs count where every one agreed; the fastest kept
                fastest = (min(r[0] for r in iterative), max(r[1] for r in iterative),
                           all(r[2] for r in iterative))
                if fastest[2] and fastest[0] < wall_i and args.threads > 1:
                    # the way the goal is judged against: no ratio to it where it ran faster
                    # serially (a loaded machine), as for its default solver
                    one = ccx_iterative(deck + ".c3d8i", 1, tmp, u, args.agree)
                    iterative_slower = one[0] if one[2] and one[0] < fastest[0] else None
                best = min(wall_i, fastest[0]) if fastest[2] else wall_i
                if rel <= args.agree and slower is not None:
                    note += (f"; CalculiX ran slower on {args.threads} threads than on 1 ({slower:.1f} s): "
                             "no ratio, goal NOT checked")
                    failed = True
                elif rel <= args.agree and threaded_off:
                    note += ("; CalculiX's threaded answer was off (ours agrees with its serial run): no ratio, "
                             "goal NOT checked")
                    failed = True
                elif rel <= args.agree:
                    ratio = f"{rec['wall'] / wall_i:.2f}"
                    if iterative_slower is not None:
                        note += (f"; CalculiX's iterative solver ran slower on {args.threads} threads than on 1 "
                                 f"({iterative_slower:.1f} s): goal NOT checked")
                        failed = True
                    elif not rec["wall"] / best <= 0.5:  # the user's path has the goal too
                        note += "; goal <= 0.5 NOT met" + (" against its iterative solver"
                                                           if best < wall_i else "")
                        failed = True
                else:
                    note += f"; answers differ by more than {args.agree:.0e}: no ratio, goal NOT checked"
                    failed = True
            # the assembly rate of the user's own call: the library's "assembly" line in that process
            asm_s = rec["timing"].get("assembly")
            rate = f"{size[0] * size[1] * size[2] / max(asm_s, 1e-3):.0f}" if asm_s else "-"
            print(f"{size[0] * size[1] * size[2]:>8} {rec['unknowns']:>9} {'default':>9} {rate:>10} "
                  f"{rec['solve_s']:>8.2f} {rec['wall']:>8.2f} {rec['peak_mb']:>8} {rec['iterations']:>6} "
                  f"{ccx_s:>7} {ratio:>6} {diff:>9}  {rec['solver']}, against C3D8I{note}", flush=True)
            if fastest is not None:
                wall_t, rel_t, agree_t = fastest
                print(f"{'':>8} {'':>9} {'':>9} {'':>10} {'':>8} {'':>8} {'':>8} {'':>6} {wall_t:>7.1f} "
                      + (f"{rec['wall'] / wall_t:>6.2f}" if agree_t and iterative_slower is None else f"{'-':>6}")
                      + f" {rel_t:>9.1e}  CalculiX C3D8I, SOLVER=ITERATIVE CHOLESKY"
                      + ("" if agree_t else f"; answers differ by more than {args.agree:.0e}: "
                         "not a way to the same answer")
                      + ("" if iterative_slower is None else f"; slower than its serial run ({iterative_slower:.1f} s): "
                         "no ratio"), flush=True)

    if args.no_scaling:
        return 1 if failed else 0
    size = tuple(int(v) for v in args.scaling_size.split("x")) if args.scaling_size else sizes[-1]
    allowed = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else os.cpu_count() or 1
    counts = sorted({1, 2, 4, 8, args.threads, allowed})
    print(f"\nassembly of {size[0] * size[1] * size[2]} hex8 cells per worker count (the library's assembly line, "
          f"pattern included; median of {args.repeat} runs, load {os.getloadavg()[0]:.1f})")
    print(f"{'threads':>7} {'element':>8} {'cells/s':>10} {'per thread':>10} {'speed-up':>8}")
    # tet10 (what a Gmsh mesh brings, six cells a cube) on a box of half the cells per direction
    tet_size = tuple(max(1, v // 2) for v in size)
    for element in ("plain", "default", "tet10"):
        base = None
        if element == "tet10":
            print(f"tet10: {tet_size[0]}x{tet_size[1]}x{tet_size[2]} cubes, "
                  f"{6 * tet_size[0] * tet_size[1] * tet_size[2]} cells")
        for t in counts:
            rates = []
            for _ in range(args.repeat):
                rec = driver(exe, tet_size if element == "tet10" else size, "assembly", t, ["--element", element])
                # the timing line has three decimals: one of 0.000 s (or none) measured no rate
                seconds = rec.get("assembly", 0.0)
                rates.append(int(rec["cells"]) / seconds if seconds > 0.0 else math.nan)
            rate = statistics.median(rates) if all(math.isfinite(r) for r in rates) else math.nan
            base = base or rate
            # the default element (incompatible modes) is what a user's solve assembles
            met = rate / t >= 150000  # a rate that is not a number meets nothing
            goal = (f"  goal >= 150000 per thread [{'met' if met else 'not met'}]"
                    if element == "default" else "")
            if element == "default" and t > allowed:  # threads sharing processors: no goal
                goal = f"  (more threads than the {allowed} processors: no goal)"
            failed = failed or (element == "default" and t <= allowed and not met)
            print(f"{t:>7} {element:>8} {rate:>10.0f} {rate / t:>10.0f} {rate / base:>8.2f}{goal}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
