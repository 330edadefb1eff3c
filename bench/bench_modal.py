"""Modal analysis: the 10 lowest modes of clamped cantilevers against CalculiX.

Usage: /usr/bin/python3 bench/bench_modal.py [--build DIR] [--quick]
       [--threads 1,4,8] [--modes 10]

The driver `modal` builds a hex8 (156 x 14 x 14 cells) and a tet10 (60 x 8 x
8 cubes, six tetrahedra each) cantilever of about 106,000 unknowns (--quick:
about 12,000), clamped at one end, and finds the lowest modes at each worker
count (assembly, factorisation and the subspace iteration); it also writes the
same mesh, material and constraints as a CalculiX deck (C3D8 or C3D10, a
*FREQUENCY step). CalculiX runs on one thread (OMP_NUM_THREADS=1,
CCX_NPROC_EQUATION_SOLVER=1): its threaded eigensolver splits mode pairs
that must be equal on a symmetric mesh. The ratio is our process's wall time
over CalculiX's (goal <= 0.8); freq diff is the largest relative difference
of the frequencies (CalculiX prints seven digits).
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def driver(exe, args, threads):
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    t0 = time.monotonic()
    proc = subprocess.run([exe, *map(str, args)], env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    rec = {"wall": wall}
    for line in proc.stdout.splitlines():
        key, _, value = line.partition("=")
        rec[key] = value
    if proc.returncode != 0:
        rec.setdefault("error", proc.stderr.strip()[-200:])
    return rec


def ccx_frequencies(folder, modes):
    """(wall seconds, frequencies in Hz) of CalculiX on folder/cantilever.inp, one thread."""
    env = dict(os.environ, OMP_NUM_THREADS="1", CCX_NPROC_EQUATION_SOLVER="1", CCX_NPROC_STIFFNESS="1",
               CCX_NPROC_RESULTS="1")
    t0 = time.monotonic()
    proc = subprocess.run(["ccx", "cantilever"], cwd=folder, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(proc.stdout[-1000:])
    freqs, inside = [], False
    with open(os.path.join(folder, "cantilever.dat")) as f:
        for line in f:
            if "E I G E N V A L U E   O U T P U T" in line:
                inside = True
                continue
            w = line.split()
            if inside and len(w) == 5 and re.match(r"^\d+$", w[0]):
                freqs.append(float(w[3]))
                if len(freqs) == modes:
                    break
    return wall, freqs


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("--threads", default="1,4,8", help="worker counts, comma separated")
    ap.add_argument("--modes", type=int, default=10)
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "modal")
    if not os.path.exists(exe):
        print(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build", file=sys.stderr)
        return 1
    meshes = [("hex8", (70, 7, 7)), ("tet10", (28, 4, 4))] if args.quick else [("hex8", (156, 14, 14)),
                                                                              ("tet10", (60, 8, 8))]
    counts = [int(t) for t in args.threads.split(",")]
    have_ccx = shutil.which("ccx") is not None
    print(f"modal analysis, {args.modes} modes, clamped cantilevers; CalculiX on one thread")
    print(f"{'mesh':>6} {'cells':>7} {'unknowns':>8} {'thr':>3} {'modal s':>8} {'wall s':>7} {'iter':>4} "
          f"{'peak MB':>8} {'ccx s':>7} {'ratio':>6} {'freq diff':>9}  goal <= 0.8")
    failed = False
    for element, size in meshes:
        with tempfile.TemporaryDirectory() as tmp:
            ccx_wall, ccx_f = None, None
            if have_ccx:
                driver(exe, [*size, element, "deck", "--modes", args.modes, "--inp",
                             os.path.join(tmp, "cantilever.inp")], 1)
                ccx_wall, ccx_f = ccx_frequencies(tmp, args.modes)
            for t in counts:
                rec = driver(exe, [*size, element, "run", "--modes", args.modes], t)
                if "error" in rec:
                    print(f"{element:>6} failed: {rec['error']}")
                    failed = True
                    continue
                ratio = diff = ccx_s = "-"
                if ccx_wall is not None:
                    ours = [float(rec[f"freq_{k + 1}"]) for k in range(len(ccx_f))]
                    diff = f"{max(abs(a - b) / b for a, b in zip(ours, ccx_f)):.1e}"
                    ratio = f"{rec['wall'] / ccx_wall:.2f}"
                    ccx_s = f"{ccx_wall:.2f}"
                print(f"{element:>6} {rec['cells']:>7} {rec['unknowns']:>8} {t:>3} {float(rec['modal_s']):>8.2f} "
                      f"{rec['wall']:>7.2f} {rec['iterations']:>4} {rec['peak_mb']:>8} {ccx_s:>7} {ratio:>6} "
                      f"{diff:>9}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
