"""Static hex8 cantilever of about 259,000 unknowns against CalculiX, per worker count.

Usage: /usr/bin/python3 bench/bench_static.py [--build DIR] [--quick]
       [--threads 1,4,8] [--methods auto,direct] [--ccx-threads LIST] [--agree 1e-4]

The driver `elasticity` builds a clamped hex8 cantilever (196 x 20 x 20
cells of edge 1/20, 259,308 unknowns; --quick: 60 x 8 x 8, 14,580), a total
downward load of 1 on the nodes of the far end face, plain hex8 (no
incompatible modes, as CalculiX's C3D8), and writes the same mesh, material,
constraints and loads as a CalculiX deck. CalculiX (its default solver)
solves the deck once per --ccx-threads count (default: the --threads counts,
and one); our solve runs at each worker count with each method (auto: the
automatic choice, which says which solver ran; direct: the factorisation
forced). Both codes run in processes of their own on the cores this one may
use (pin the bench with taskset). The difference is the largest displacement
difference over the largest displacement (CalculiX prints seven digits); the
ratio is our process's wall time over CalculiX's on the same thread count
(goal <= 0.5), printed only where CalculiX ran at that count and the
difference is within --agree (default 1e-4): a row whose answers differ is
refused and fails, an answer that is not bit for bit the one of the same
method on the first thread count fails, no ratio is taken to a CalculiX run slower on more
threads than on fewer (a loaded machine), and a missed goal exits 1; a row
without a ratio (whatever the reason it prints) leaves its goal unchecked and
fails too.

The rows "default" time what a user's script runs on the same cantilever, each
in a Python process of its own: ``Elasticity(mesh, E, nu).solve()`` with the
default element (hex8 with incompatible modes) and the automatic solver choice
(bench/_default_call.py; wall is the process's, start-up and import included),
against CalculiX at its defaults on the same deck with its element of that
formulation, C3D8I, per --ccx-threads count (the same rule for the ratio and
the same goal).
"""

import argparse
import os
import shutil
import sys
import tempfile

import numpy as np

import _default_call
from bench_elasticity import ccx_run, driver

HERE = os.path.dirname(os.path.abspath(__file__))


def verdict(wall, u, runs, t, agree):
    """(ccx s, ratio, difference, failed, note) of our ``wall`` and answer ``u`` on ``t``
    threads against CalculiX's ``runs`` ({threads: (wall, u)}): a ratio only to its run on
    ``t`` threads and where the answers agree within ``agree``. Where they differ but ours
    agrees with its serial run, its threaded answer was off. A row without a ratio leaves
    its goal unchecked and fails, whatever the reason the note gives."""
    def diff(v):
        return np.abs(u - v).max() / np.abs(v).max()

    if t not in runs:
        return "-", "-", f"{diff(runs[1][1]):.1e}", True, "  (CalculiX not run on this count: no ratio)"
    wall_c, theirs = runs[t]
    d = diff(theirs)
    fewer = [c for c in runs if c < t and runs[c][0] < wall_c]
    if d <= agree and fewer:
        return (f"{wall_c:.2f}", "-", f"{d:.1e}", True,
                f"  CalculiX ran slower on {t} threads than on {min(fewer)} (a loaded machine): no ratio")
    if d <= agree:
        return f"{wall_c:.2f}", f"{wall / wall_c:.2f}", f"{d:.1e}", False, ""
    if t != 1 and diff(runs[1][1]) <= agree:
        return (f"{wall_c:.2f}", "-", f"{d:.1e}", True,
                f"  CalculiX's answer on {t} threads is off (ours agrees with its serial run): no ratio")
    return f"{wall_c:.2f}", "-", f"{d:.1e}", True, f"  answers differ by more than {agree:.0e}: no ratio"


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
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "elasticity")
    if not os.path.exists(exe):
        print(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build", file=sys.stderr)
        return 1
    if shutil.which("ccx") is None:
        print("ccx (CalculiX) is not installed: scripts/install-deps --bench", file=sys.stderr)
        return 1
    size = (60, 8, 8) if args.quick else (196, 20, 20)
    counts = [int(t) for t in args.threads.split(",")]
    ccx_counts = sorted({1, *(int(t) for t in (args.ccx_threads or args.threads).split(","))})
    failed = False
    first = {}  # method: (threads, u) of its first run: every count must give the same bits
    with tempfile.TemporaryDirectory() as tmp:
        deck = os.path.join(tmp, "deck.inp")
        driver(exe, size, "deck", 1, ["--inp", deck])
        ccx = {t: ccx_run(deck, t, tmp) for t in ccx_counts}
        deck_i = os.path.join(tmp, "deck_c3d8i.inp")
        shutil.copy(deck, deck_i)
        _default_call.ccx_deck(deck_i, "hex8")
        ccx_i = {t: ccx_run(deck_i, t, tmp) for t in ccx_counts}
        print(f"static hex8 cantilever, {size[0] * size[1] * size[2]} cells, "
              f"{3 * size[0] * (size[1] + 1) * (size[2] + 1)} unknowns (load {os.getloadavg()[0]:.1f})")
        for name, runs in (("C3D8", ccx), ("C3D8I", ccx_i)):
            for t, (wall, u) in runs.items():
                serial = runs[1][1]
                print(f"  CalculiX {name}, {t} thread(s): {wall:.2f} s, largest displacement {np.abs(u).max():.6e}"
                      + ("" if t == 1 else
                         f", differs from its serial run by {np.abs(u - serial).max() / np.abs(serial).max():.1e}"))
        print(f"  {'thr':>3} {'method':>6} {'solver':>9} {'assembly s':>10} {'solve s':>8} {'wall s':>7} "
              f"{'peak MB':>8} {'ccx s':>7} {'ratio':>6} {'max diff':>9}  goal <= 0.5 (ratio, same threads)")
        for t in counts:
            for method in args.methods.split(","):
                out = os.path.join(tmp, f"u_{method}_{t}.txt")
                rec = driver(exe, size, method, t, ["--out", out])
                if "error" in rec:
                    print(f"  {t:>3} {method:>6} failed: {rec['error']}")
                    failed = True
                    continue
                u = np.loadtxt(out)
                ccx_s, ratio, diff, differ, note = verdict(rec["wall"], u, ccx, t, args.agree)
                t0, u0 = first.setdefault(method, (t, u))
                if not np.array_equal(u, u0):
                    failed = True
                    note += f"  NOT the same answer as on {t0} thread(s)"
                failed = failed or differ
                if differ:
                    note += ", goal NOT checked"
                if ratio != "-" and float(ratio) > 0.5:
                    failed = True
                    note += "  goal NOT met"
                print(f"  {t:>3} {method:>6} {rec.get('solver', '-'):>9} {rec.get('assembly', 0.0):>10.3f} "
                      f"{rec.get('linear solve', 0.0):>8.2f} {rec['wall']:>7.2f} {rec['peak_mb']:>8} "
                      f"{ccx_s:>7} {ratio:>6} {diff:>9}{note}", flush=True)
            # the user's call: default element and solver choice, against C3D8I
            out = os.path.join(tmp, f"u_default_{t}.txt")
            rec = _default_call.run(args.build, "static", size, t, out)
            if "error" in rec:
                print(f"  {t:>3} {'default':>7} failed: {rec['error']}")
                failed = True
                continue
            u = np.loadtxt(out)
            ccx_s, ratio, diff, differ, note = verdict(rec["wall"], u, ccx_i, t, args.agree)
            failed = failed or differ
            t0, u0 = first.setdefault("default", (t, u))
            if not np.array_equal(u, u0):
                failed = True
                note += f"  NOT the same answer as on {t0} thread(s)"
            if differ:
                note += ", goal NOT checked"
            if ratio != "-" and float(ratio) > 0.5:  # the user's path has the goal too
                failed = True
                note += "  goal NOT met"
            print(f"  {t:>3} {'default':>6} {rec['solver']:>9} {'-':>10} {rec['solve_s']:>8.2f} {rec['wall']:>7.2f} "
                  f"{rec['peak_mb']:>8} {ccx_s:>7} {ratio:>6} {diff:>9}  "
                  f"(C3D8I; solve s: the call){note}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
