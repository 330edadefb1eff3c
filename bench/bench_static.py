"""Static hex8 cantilever of about 259,000 unknowns against CalculiX, per worker count.

Usage: /usr/bin/python3 bench/bench_static.py [--build DIR] [--quick]
       [--threads 1,4,8] [--methods auto,direct] [--ccx-threads LIST] [--agree 1e-4]
       [--part-size 0.0485] [--part-threads 1,4] [--repeat 2] [--only-part] [--part-msh FILE]

The driver `elasticity` builds a clamped hex8 cantilever (196 x 20 x 20
cells of edge 1/20, 259,308 unknowns; --quick: 60 x 8 x 8, 14,580), a total
downward load of 1 on the nodes of the far end face, plain hex8 (no
incompatible modes, as CalculiX's C3D8), and writes the same mesh, material,
constraints and loads as a CalculiX deck. CalculiX (its default solver)
solves the deck once per --ccx-threads count (default: the --threads counts,
and one); our solve runs at each worker count with each method (auto: the
automatic choice, which says which solver ran; direct: the factorisation
forced). Both codes run in processes of their own on the cores this one may
use (pin the bench with taskset); per row the two run in turn --repeat times
(default 2) and each keeps its fastest run (CalculiX's fastest at a count whose
answer is its serial one, where one is, serves every row of that count), and
after each of our runs in a count's first row CalculiX's iterative solver
(SOLVER=ITERATIVE CHOLESKY) runs on the same deck: where every run of it reached
our answer and it was faster, the rows of that count are timed against it (its
faster way; on the 259k cantilever at 4 threads 16.4 s against its default
solver's 21.7 s). The difference is the largest displacement
difference over the largest displacement (CalculiX prints seven digits); the
ratio is our process's wall time over CalculiX's on the same thread count
(goal <= 0.5), printed only where CalculiX ran at that count and the
difference is within --agree (default 1e-4): a row whose answers differ is
refused and fails, an answer that is not bit for bit the one of the same
method on the first thread count fails, no ratio is taken to a CalculiX run slower on more
threads than CalculiX on fewer (a loaded machine), by its default solver or by its iterative
one where every run of that reached our answer, and a missed goal exits 1; a row
without a ratio (whatever the reason it prints) leaves its goal unchecked and
fails too.

The rows "default" time what a user's script runs on the same cantilever, each
in a Python process of its own: ``Elasticity(mesh, E, nu).solve()`` with the
default element (hex8 with incompatible modes) and the automatic solver choice
(bench/_default_call.py; wall is the process's, start-up and import included),
against CalculiX at its defaults on the same deck with its element of that
formulation, C3D8I, per --ccx-threads count (the same rule for the ratio and
the same goal), and its iterative solver (SOLVER=ITERATIVE CHOLESKY) on that
deck after each of our calls: where every run of it reached our answer and it
was faster, the ratio is against it (its faster way).

The rows "part" time the user's path on a part meshed by Gmsh: the plate
4 x 2 x 0.2 with a hole of bench/_part_call.py, tet10 of element size
--part-size (0.0485: about 320,000 unknowns; --quick 0.1), held on one end
and pulled by a pressure on the other, meshed once and kept; each run is a
Python process of its own that runs the project reading that mesh file
(``Study.from_project(p).solve()``, as the window does: start-up, import, the
mesh read, assembly, solve, stresses and the result), against CalculiX
(C3D10, its default solver) on the same mesh and nodal loads on the same
thread count, per --part-threads count, and CalculiX's iterative solver
(SOLVER=ITERATIVE CHOLESKY) on that deck: where every run of it reached our
answer and it was faster, the ratio is against it (its faster way). The codes
alternate --repeat times and each keeps its fastest run (the spread of the runs is printed);
on more than one thread CalculiX keeps its fastest run whose answer is its
serial one, where one is (on this part its threaded answer was 0.15 and
0.77 off its serial one in some runs and within 8e-6 in others); the ratio
follows the same rules as above, with the goal PART_GOAL (0.1). A run that the
free memory sent off the factor (the automatic choice, when other processes
hold the machine's memory) is left out of the row, which says so with the free
memory at each run's start; where every run went so, the row has no ratio and fails.
--only-part runs these rows alone.
"""

import argparse
import math
import os
import shutil
import sys
import tempfile

import numpy as np

import _default_call
import _part_call
from bench_elasticity import apart, ccx_iterative, ccx_run, driver, iterative_deck

HERE = os.path.dirname(os.path.abspath(__file__))
GOAL = 0.5
PART_GOAL = 0.1


def verdict(wall, u, runs, t, agree, other=None):
    """(ccx s, ratio, difference, failed, note) of our ``wall`` and answer ``u`` on ``t``
    threads against CalculiX's ``runs`` ({threads: (wall, u)}): a ratio only to its run on
    ``t`` threads and where the answers agree within ``agree``. Where they differ but ours
    agrees with its serial run, its threaded answer was off. No ratio to a run slower than
    CalculiX on fewer threads by either way to our answer: its default solver (``runs``) or
    its iterative one (``other``, {threads: wall}, see ``reached_walls``). A row without a
    ratio leaves its goal unchecked and fails, whatever the reason the note gives."""
    def diff(v):
        return np.abs(u - v).max() / np.abs(v).max()

    if t not in runs:
        return "-", "-", f"{diff(runs[1][1]):.1e}", True, "  (CalculiX not run on this count: no ratio)"
    wall_c, theirs = runs[t]
    d = diff(theirs)
    other = other or {}
    fewer = sorted(c for c in {*runs, *other} if c < t and
                   min(runs[c][0] if c in runs else math.inf, other.get(c, math.inf)) < wall_c)
    if d <= agree and fewer:
        return (f"{wall_c:.2f}", "-", f"{d:.1e}", True,
                f"  CalculiX ran slower on {t} threads than on {min(fewer)} (a loaded machine): no ratio")
    if d <= agree:  # three digits: a goal is judged on the printed ratio, never rounded below it
        return f"{wall_c:.2f}", f"{math.ceil(1000 * wall / wall_c) / 1000:.3f}", f"{d:.1e}", False, ""
    if t != 1 and diff(runs[1][1]) <= agree:
        return (f"{wall_c:.2f}", "-", f"{d:.1e}", True,
                f"  CalculiX's answer on {t} threads is off (ours agrees with its serial run): no ratio")
    return f"{wall_c:.2f}", "-", f"{d:.1e}", True, f"  answers differ by more than {agree:.0e}: no ratio"


def sounder(again, kept, serial, agree):
    """Whether CalculiX's run ``again`` (wall, u) takes the place of the ``kept`` one: its
    fastest run whose answer is its ``serial`` one (within ``agree``), where one is (its
    threaded runs have answered otherwise on a loaded machine)."""
    def sound(run):
        return serial is None or np.abs(run[1] - serial[1]).max() <= agree * np.abs(serial[1]).max()
    if sound(again) != sound(kept):
        return sound(again)
    return again[0] < kept[0]


def faster_way(row_runs, iterative, u, t):
    """CalculiX's iterative solver as its faster way to the answer: ``iterative`` its runs on the
    row's deck, made in turn with ours, as (wall, difference to our answer, whether within the
    agreement). Where every one reached our answer ``u`` and the fastest beat its default
    solver's run on ``t`` threads in ``row_runs`` ({threads: (wall, u)}, changed in place),
    that run takes its place. (The row's note, the iterative runs' largest difference where
    they are the row's, else None.)"""
    wall_it = min(w for w, _, _ in iterative)
    reached = all(same for _, _, same in iterative)
    if reached and t in row_runs and wall_it < row_runs[t][0]:
        row_runs[t] = (wall_it, u)
        return (f"  (against CalculiX's iterative solver, {wall_it:.2f} s: its faster way)",
                max(d for _, d, _ in iterative))
    return f"  (CalculiX's iterative solver {wall_it:.2f} s" + ("" if reached else ", not our answer") + ")", None


def reached_walls(iterative, t):
    """{threads: the fastest wall} of CalculiX's iterative runs on fewer threads than ``t``
    (``iterative``: {threads: [(wall, difference, within the agreement)]}) where every run of
    a count reached our answer: CalculiX's way on those counts, which its run on ``t`` threads
    must not be slower than (a loaded machine)."""
    return {c: min(w for w, _, _ in runs) for c, runs in iterative.items()
            if c < t and runs and all(same for _, _, same in runs)}


def in_turn(ours, runs, deck, t, tmp, repeat, agree=1e-4):
    """Our run ``ours()`` and CalculiX's on ``deck`` at ``t`` threads in turn, ``repeat`` times
    (CalculiX's first run at that count came before): our fastest record, its answer the
    last written (the rows check that every run gave the same bits); ``runs[t]`` becomes
    CalculiX's fastest run whose answer is its serial run's (``runs[1]``), where one is."""
    best = None
    for k in range(max(1, repeat)):
        if k and t in runs:
            again = ccx_run(deck, t, tmp)
            if sounder(again, runs[t], runs.get(1), agree):
                runs[t] = again
        rec = ours()
        if "error" in rec:
            return rec
        best = rec if best is None or rec["wall"] < best["wall"] else best
    return best


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="a smaller problem")
    ap.add_argument("--threads", default="1,4,8", help="worker counts, comma separated")
    ap.add_argument("--methods", default="auto,direct")
    ap.add_argument("--ccx-threads", default=None,
                    help="CalculiX thread counts, comma separated (default: the --threads counts)")
    ap.add_argument("--agree", type=float, default=1e-4,
                    help="the largest relative displacement difference of two answers that agree")
    ap.add_argument("--part-size", type=float, default=None,
                    help="element size of the tet10 part (default 0.0485; --quick 0.1)")
    ap.add_argument("--part-threads", default="1,4", help="worker counts of the part's rows")
    ap.add_argument("--repeat", type=int, default=2, help="alternating runs of each code per row (the fastest kept)")
    ap.add_argument("--only-part", action="store_true", help="the part's rows alone")
    ap.add_argument("--part-msh", help="a kept MSH file of the part (as bench/_part_call.py meshes it) "
                                       "instead of meshing it: the same mesh for runs to be compared")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "elasticity")
    if not os.path.exists(exe):
        print(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build", file=sys.stderr)
        return 1
    if shutil.which("ccx") is None:
        print("ccx (CalculiX) is not installed: scripts/install-deps --bench", file=sys.stderr)
        return 1
    if args.only_part:
        size = args.part_size or (0.1 if args.quick else 0.0485)
        return 1 if part_rows(args.build, args.part_msh or size,
                              [int(t) for t in args.part_threads.split(",")], args.repeat,
                              args.agree) else 0
    size = (60, 8, 8) if args.quick else (196, 20, 20)
    counts = [int(t) for t in args.threads.split(",")]
    ccx_counts = sorted({1, *(int(t) for t in (args.ccx_threads or args.threads).split(","))})
    failed = False
    first = {}  # method: (threads, u) of its first run: every count must give the same bits
    with tempfile.TemporaryDirectory() as tmp:
        deck = os.path.join(tmp, "deck.inp")
        driver(exe, size, "deck", 1, ["--inp", deck])
        ccx = {t: ccx_run(deck, t, tmp) for t in ccx_counts}
        deck_it = iterative_deck(deck)
        its = {}  # threads: CalculiX's iterative runs on the C3D8 deck (wall, u), in turn with ours
        deck_i = os.path.join(tmp, "deck_c3d8i.inp")
        shutil.copy(deck, deck_i)
        _default_call.ccx_deck(deck_i, "hex8")
        ccx_i = {t: ccx_run(deck_i, t, tmp) for t in ccx_counts}
        its_i = {}  # threads: CalculiX's iterative runs on the C3D8I deck (wall, difference, reached)
        print(f"static hex8 cantilever, {size[0] * size[1] * size[2]} cells, "
              f"{3 * size[0] * (size[1] + 1) * (size[2] + 1)} unknowns (load {os.getloadavg()[0]:.1f})")
        for name, runs in (("C3D8", ccx), ("C3D8I", ccx_i)):
            for t, (wall, u) in runs.items():
                serial = runs[1][1]
                print(f"  CalculiX {name}, {t} thread(s): {wall:.2f} s, largest displacement {np.abs(u).max():.6e}"
                      + ("" if t == 1 else
                         f", differs from its serial run by {np.abs(u - serial).max() / np.abs(serial).max():.1e}"))
        print(f"  {'thr':>3} {'method':>6} {'solver':>9} {'assembly s':>10} {'solve s':>8} {'wall s':>7} "
              f"{'peak MB':>8} {'ccx s':>7} {'ratio':>6} {'max diff':>9}  goal <= {GOAL} (ratio, same threads)")
        for t in counts:
            for method in args.methods.split(","):
                out = os.path.join(tmp, f"u_{method}_{t}.txt")
                answers = []  # every run's, not only the last one written

                def solved():
                    # our run, then (in the count's first row) CalculiX's iterative solver: its other
                    # way to the answer, which serves every row of the count
                    got = driver(exe, size, method, t, ["--out", out])
                    if "error" not in got:
                        answers.append(np.loadtxt(out))
                        if len(its.setdefault(t, [])) < max(1, args.repeat):
                            its[t].append(ccx_run(deck_it, t, tmp))
                    return got
                rec = in_turn(solved, ccx, deck, t, tmp, args.repeat, args.agree)
                if "error" in rec:
                    print(f"  {t:>3} {method:>6} failed: {rec['error']}")
                    failed = True
                    continue
                u = np.loadtxt(out)
                row_runs = dict(ccx)
                judged = {c: [(w, d, bool(d <= args.agree)) for w, d in ((w, apart(u, u_t)) for w, u_t in runs_c)]
                          for c, runs_c in its.items()}
                iterative = judged[t]
                way, diff_it = faster_way(row_runs, iterative, u, t)
                ccx_s, ratio, diff, differ, note = verdict(rec["wall"], u, row_runs, t, args.agree,
                                                           reached_walls(judged, t))
                if diff_it is not None:  # the iterative solver's own distance
                    diff = f"{diff_it:.1e}"
                note += way
                t0, u0 = first.setdefault(method, (t, u))
                if not np.array_equal(u, u0):
                    failed = True
                    note += f"  NOT the same answer as on {t0} thread(s)"
                if not all(np.array_equal(a, u) for a in answers):
                    failed = True
                    note += "  NOT the same answer in every run"
                failed = failed or differ
                if differ:
                    note += ", goal NOT checked"
                if ratio != "-" and float(ratio) > GOAL:
                    failed = True
                    note += "  goal NOT met"
                print(f"  {t:>3} {method:>6} {rec.get('solver', '-'):>9} {rec.get('assembly', 0.0):>10.3f} "
                      f"{rec.get('linear solve', 0.0):>8.2f} {rec['wall']:>7.2f} {rec['peak_mb']:>8} "
                      f"{ccx_s:>7} {ratio:>6} {diff:>9}{note}", flush=True)
            # the user's call: default element and solver choice, against C3D8I
            out = os.path.join(tmp, f"u_default_{t}.npy")
            iterative, answers = its_i.setdefault(t, []), []

            def call():
                # the user's call, then CalculiX's iterative solver on the C3D8I deck
                got = _default_call.run(args.build, "static", size, t, out)
                if "error" not in got:
                    answers.append(_default_call.read_u(out))
                    iterative.append(ccx_iterative(deck_i, t, tmp, answers[-1], args.agree))
                return got
            rec = in_turn(call, ccx_i, deck_i, t, tmp, args.repeat, args.agree)
            if "error" in rec:
                print(f"  {t:>3} {'default':>7} failed: {rec['error']}")
                failed = True
                continue
            u = _default_call.read_u(out)
            row_runs = dict(ccx_i)
            way, diff_it = faster_way(row_runs, iterative, u, t)
            ccx_s, ratio, diff, differ, note = verdict(rec["wall"], u, row_runs, t, args.agree,
                                                       reached_walls(its_i, t))
            if diff_it is not None:  # the iterative solver's own distance, not ours against ours
                diff = f"{diff_it:.1e}"
            note += way
            failed = failed or differ
            t0, u0 = first.setdefault("default", (t, u))
            if not np.array_equal(u, u0):
                failed = True
                note += f"  NOT the same answer as on {t0} thread(s)"
            if not all(np.array_equal(a, u) for a in answers):
                failed = True
                note += "  NOT the same answer in every run"
            if differ:
                note += ", goal NOT checked"
            if ratio != "-" and float(ratio) > GOAL:  # the user's path has the goal too
                failed = True
                note += "  goal NOT met"
            print(f"  {t:>3} {'default':>6} {rec['solver']:>9} {'-':>10} {rec['solve_s']:>8.2f} {rec['wall']:>7.2f} "
                  f"{rec['peak_mb']:>8} {ccx_s:>7} {ratio:>6} {diff:>9}  "
                  f"(C3D8I; solve s: the call){note}", flush=True)
    size = args.part_size or (0.1 if args.quick else 0.0485)
    part_failed = part_rows(args.build, args.part_msh or size, [int(t) for t in args.part_threads.split(",")],
                            args.repeat, args.agree)
    return 1 if failed or part_failed else 0


def part_rows(build, size, counts, repeat, agree):
    """The part's rows (see the module's docstring); True when one failed."""
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        msh = size if isinstance(size, str) else _part_call.make(build, size, tmp)
        what = f"the mesh {size}" if isinstance(size, str) else f"element size {size}"
        deck = os.path.join(tmp, "part.inp")
        unknowns = _part_call.deck(build, msh, deck, "static")
        print(f"static tet10 part (plate with a hole), {what}, {unknowns} unknowns, "
              f"Study.from_project(p).solve() against CalculiX C3D10, fastest of {repeat} alternating runs each")
        print(f"  {'thr':>3} {'solver':>9} {'wall s':>7} {'spread':>7} {'peak MB':>8} {'ccx s':>7} {'spread':>7} "
              f"{'ratio':>6} {'max diff':>9}  goal <= {PART_GOAL} (ratio, same threads)")
        runs, first = {}, None
        its = {}  # threads: CalculiX's iterative runs (wall, difference, reached), in turn with ours
        for t in counts:
            ours, theirs, iterative = [], [], its.setdefault(t, [])
            for k in range(max(1, repeat)):
                out = os.path.join(tmp, f"u_part_{t}_{k}.npy")
                rec = _part_call.run(build, "static", msh, t, out)
                if "error" in rec:
                    print(f"  {t:>3} part failed: {rec['error']}")
                    failed = True
                    break
                rec["u"] = _default_call.read_u(out)
                ours.append(rec)
                folder = os.path.join(tmp, f"ccx_{t}_{k}")
                os.makedirs(folder)
                theirs.append(ccx_run(deck, t, folder))
                # CalculiX's other way to the answer: its iterative solver on the same deck
                iterative.append(ccx_iterative(deck, t, folder, rec["u"], agree))
            if len(ours) < max(1, repeat):
                continue
            # a run the free memory sent off the factor is no run of the factor's path
            ours, memory = _part_call.factored_runs(ours)
            best = min(ours, key=lambda r: r["wall"])
            if 1 not in runs and t != 1:  # the serial answer decides whose threaded answer is off
                folder = os.path.join(tmp, "ccx_serial")
                os.makedirs(folder, exist_ok=True)
                runs[1] = ccx_run(deck, 1, folder)
            # CalculiX's threaded runs are not all alike here: some are off its serial answer.
            # Its time is that of its fastest run with its own serial answer, where one has it.
            serial = runs[1][1] if t != 1 else None
            sound = [r for r in theirs if serial is None or
                     np.abs(r[1] - serial).max() <= agree * np.abs(serial).max()]
            wall_c, u_c = min(sound or theirs, key=lambda r: r[0])
            runs[t] = (wall_c, u_c)
            row_runs = {1: runs[1], t: runs[t]}
            # its iterative solver counts where every run of it reached our answer and it was faster
            way, diff_it = faster_way(row_runs, iterative, best["u"], t)
            ccx_s, ratio, diff, differ, note = verdict(best["wall"], best["u"], row_runs, t, agree,
                                                       reached_walls(its, t))
            if diff_it is not None:
                diff = f"{diff_it:.1e}"
            note += way
            if len(sound) < len(theirs):
                note += f"  ({len(theirs) - len(sound)} of {len(theirs)} CalculiX runs off its serial answer)"
            note += memory
            if not _part_call.factored(best):  # no run of the default path: its goal unchecked
                ratio, differ = "-", True
            first = first or (t, best["u"])
            if any(not np.array_equal(r["u"], first[1]) for r in ours):
                failed = True
                note += f"  NOT the same answer as on {first[0]} thread(s)"
            if differ:
                note += ", goal NOT checked"
            failed = failed or differ
            if ratio != "-" and float(ratio) > PART_GOAL:
                failed = True
                note += "  goal NOT met"
            spread = max(r["wall"] for r in ours) - best["wall"]
            spread_c = max(w for w, _ in theirs) - wall_c
            print(f"  {t:>3} {best['solver']:>9} {best['wall']:>7.2f} {spread:>7.2f} {best['peak_mb']:>8} "
                  f"{ccx_s:>7} {spread_c:>7.2f} {ratio:>6} {diff:>9}{note}", flush=True)
    return failed


if __name__ == "__main__":
    sys.exit(main())
