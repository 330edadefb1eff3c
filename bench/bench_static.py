"""Static hex8 cantilever of about 259,000 unknowns against CalculiX, per worker count.

Usage: /usr/bin/python3 bench/bench_static.py [--build DIR] [--quick]
       [--threads 1,4,8] [--methods auto,direct] [--ccx-threads 1]

The driver `elasticity` builds a clamped hex8 cantilever (196 x 20 x 20
cells of edge 1/20, 259,308 unknowns; --quick: 60 x 8 x 8, 14,580), a total
downward load of 1 on the nodes of the far end face, plain hex8 (no
incompatible modes, as CalculiX's C3D8), and writes the same mesh, material,
constraints and loads as a CalculiX deck. CalculiX (its default solver)
solves the deck once per --ccx-threads count; our solve runs at each worker
count with each method (auto: the automatic choice, which says which solver
ran; direct: the factorisation forced). The ratio is our process's wall time
over CalculiX's at one thread (goal <= 0.5) and, where CalculiX ran at the
same count, over that too; the difference is the largest displacement
difference over the largest displacement (CalculiX prints seven digits).

The rows "default" time what a user's script runs on the same cantilever, each
in a Python process of its own: ``Elasticity(mesh, E, nu).solve()`` with the
default element (hex8 with incompatible modes) and the automatic solver choice
(bench/_default_call.py; wall is the process's, start-up and import included),
against CalculiX at its defaults on the same deck with its element of that
formulation, C3D8I, per --ccx-threads count.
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


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="a smaller problem")
    ap.add_argument("--threads", default="1,4,8", help="worker counts, comma separated")
    ap.add_argument("--methods", default="auto,direct")
    ap.add_argument("--ccx-threads", default="1", help="CalculiX thread counts, comma separated")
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
    ccx_counts = sorted({1, *(int(t) for t in args.ccx_threads.split(","))})
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        deck = os.path.join(tmp, "deck.inp")
        driver(exe, size, "deck", 1, ["--inp", deck])
        ccx = {t: ccx_run(deck, t, tmp) for t in ccx_counts}
        ref = ccx[1][1]
        scale = np.abs(ref).max()
        deck_i = os.path.join(tmp, "deck_c3d8i.inp")
        shutil.copy(deck, deck_i)
        _default_call.ccx_deck(deck_i, "hex8")
        ccx_i = {t: ccx_run(deck_i, t, tmp) for t in ccx_counts}
        ref_i = ccx_i[1][1]
        print(f"static hex8 cantilever, {size[0] * size[1] * size[2]} cells, "
              f"{3 * size[0] * (size[1] + 1) * (size[2] + 1)} unknowns (load {os.getloadavg()[0]:.1f})")
        for name, runs in (("C3D8", ccx), ("C3D8I", ccx_i)):
            for t, (wall, u) in runs.items():
                serial = runs[1][1]
                print(f"  CalculiX {name}, {t} thread(s): {wall:.2f} s, largest displacement {np.abs(u).max():.6e}"
                      + ("" if t == 1 else
                         f", differs from its serial run by {np.abs(u - serial).max() / np.abs(serial).max():.1e}"))
        print(f"  {'thr':>3} {'method':>6} {'solver':>9} {'assembly s':>10} {'solve s':>8} {'wall s':>7} "
              f"{'peak MB':>8} {'ratio':>6} {'same thr':>8} {'max diff':>9}  goal <= 0.5 (ratio)")
        for t in counts:
            for method in args.methods.split(","):
                out = os.path.join(tmp, f"u_{method}_{t}.txt")
                rec = driver(exe, size, method, t, ["--out", out])
                if "error" in rec:
                    print(f"  {t:>3} {method:>6} failed: {rec['error']}")
                    failed = True
                    continue
                u = np.loadtxt(out)
                diff = np.abs(u - ref).max() / scale
                same = f"{rec['wall'] / ccx[t][0]:.2f}" if t in ccx else "-"
                print(f"  {t:>3} {method:>6} {rec.get('solver', '-'):>9} {rec.get('assembly', 0.0):>10.3f} "
                      f"{rec.get('linear solve', 0.0):>8.2f} {rec['wall']:>7.2f} {rec['peak_mb']:>8} "
                      f"{rec['wall'] / ccx[1][0]:>6.2f} {same:>8} {diff:>9.1e}", flush=True)
            # the user's call: default element and solver choice, against C3D8I
            out = os.path.join(tmp, f"u_default_{t}.txt")
            rec = _default_call.run(args.build, "static", size, t, out)
            if "error" in rec:
                print(f"  {t:>3} {'default':>7} failed: {rec['error']}")
                failed = True
                continue
            u = np.loadtxt(out)
            diff = np.abs(u - ref_i).max() / np.abs(ref_i).max()
            same = f"{rec['wall'] / ccx_i[t][0]:.2f}" if t in ccx_i else "-"
            print(f"  {t:>3} {'default':>6} {rec['solver']:>9} {'-':>10} {rec['solve_s']:>8.2f} {rec['wall']:>7.2f} "
                  f"{rec['peak_mb']:>8} {rec['wall'] / ccx_i[1][0]:>6.2f} {same:>8} {diff:>9.1e}  "
                  f"(C3D8I; solve s: the call)", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
