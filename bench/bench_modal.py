"""Modal analysis: the 10 lowest modes of clamped cantilevers against CalculiX.

Usage: /usr/bin/python3 bench/bench_modal.py [--build DIR] [--quick]
       [--threads 1,4,8] [--modes 10] [--scale]

The driver `modal` builds a hex8 (156 x 14 x 14 cells) and a tet10 (60 x 8 x
8 cubes, six tetrahedra each) cantilever of about 106,000 unknowns (--quick:
about 12,000), clamped at one end, and finds the lowest modes at each worker
count (assembly, factorisation and the subspace iteration); it also writes the
same mesh, material and constraints as a CalculiX deck (C3D8 or C3D10, a
*FREQUENCY step). CalculiX runs on one thread (OMP_NUM_THREADS=1,
CCX_NPROC_EQUATION_SOLVER=1, OMP_WAIT_POLICY=PASSIVE): its threaded eigensolver splits mode pairs
that must be equal on a symmetric mesh. The ratio is our process's wall time
over CalculiX's (goal <= 0.8); freq diff is the largest relative difference
of the frequencies (CalculiX prints seven digits).

The rows "default" time what a user's script runs on the same cantilevers, each
in a Python process of its own: ``Elasticity(mesh, E, nu, density).modal(k)``
with the default element (hex8 with incompatible modes; tet10) and the automatic
solver choice (bench/_default_call.py; wall s is the process's, start-up and
import included; modal s the call's), against CalculiX on one thread on the
same deck with its element of that formulation (C3D8I; C3D10), with the library's
"stiffness and mass assembly" timing line of that call.

--scale runs the rows at scale instead, at 4 threads with the automatic
choice (the path a user's call takes), on one plain hex8 cantilever of
11.5 x 1 x 1: 230 x 20 x 20 cells (305,613 unknowns; --quick 69 x 6 x 6)
for 10 modes, 50 modes and 4 buckling load factors of a unit axial end
load (CalculiX *BUCKLE with the same nodal forces), each against CalculiX on
one thread (goals 0.3, 0.2 and 0.1), and 345 x 30 x 30 cells (997,518
unknowns; --quick 104 x 9 x 9) for 10 modes under an 8 GB address-space
limit, where the factor (about 12 GB) does not fit and LOBPCG runs on the
multigrid: its ratio is to the 305k row's time (goal 4.5; the unknowns grow
3.26 times). CalculiX is not run on that row: its factorisation of the same
matrix does not fit in the row's 8 GB either. A last row times the user's call,
``Elasticity(...).modal(10)`` with the default element, on the 10-mode
cantilever in a process of its own at 4 threads, against CalculiX's C3D8I on
one thread.
"""

import argparse
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import _default_call

HERE = os.path.dirname(os.path.abspath(__file__))


def driver(exe, args, threads, address_limit=None):
    env = dict(os.environ, QORVANE_THREADS=str(threads))

    def limit():
        if address_limit is not None:
            resource.setrlimit(resource.RLIMIT_AS, (address_limit, address_limit))

    t0 = time.monotonic()
    proc = subprocess.run([exe, *map(str, args)], env=env, capture_output=True, text=True, preexec_fn=limit)
    wall = time.monotonic() - t0
    rec = {"wall": wall}
    for line in proc.stdout.splitlines():
        key, _, value = line.partition("=")
        rec[key] = value
    if proc.returncode != 0:
        rec.setdefault("error", proc.stderr.strip()[-200:])
    return rec


def ccx_frequencies(folder, modes, heading="E I G E N V A L U E   O U T P U T"):
    """(wall seconds, frequencies in Hz) of CalculiX on folder/cantilever.inp, one thread
    (with the buckling heading: the load factors)."""
    env = dict(os.environ, OMP_NUM_THREADS="1", CCX_NPROC_EQUATION_SOLVER="1", CCX_NPROC_STIFFNESS="1",
               CCX_NPROC_RESULTS="1", OMP_WAIT_POLICY="PASSIVE")
    t0 = time.monotonic()
    proc = subprocess.run(["ccx", "cantilever"], cwd=folder, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(proc.stdout[-1000:])
    freqs, inside = [], False
    with open(os.path.join(folder, "cantilever.dat")) as f:
        for line in f:
            if heading in line:
                inside = True
                continue
            w = line.split()
            buckling = heading.startswith("B U C K")
            if inside and len(w) == (2 if buckling else 5) and re.match(r"^\d+$", w[0]):
                freqs.append(float(w[1] if buckling else w[3]))
                if len(freqs) == modes:
                    break
    return wall, freqs


BUCKLING = "B U C K L I N G   F A C T O R   O U T P U T"


def scale_rows(exe, quick, have_ccx, build):
    """The rows at scale (see the module's docstring); True when one failed."""
    small, large = ((69, 6, 6), (104, 9, 9)) if quick else ((230, 20, 20), (345, 30, 30))
    rows = [("10 modes", small, 10, False, None, 0.3), ("1M, 10 modes", large, 10, False, 8 << 30, 4.5),
            ("50 modes", small, 50, False, None, 0.2), ("buckling 4", small, 4, True, None, 0.1)]
    print("rows at scale: plain hex8 cantilever, 4 threads, automatic choice; CalculiX on one thread")
    print(f"{'row':>13} {'unknowns':>8} {'s':>8} {'iter':>4} {'peak MB':>8} {'solver':>9} {'ccx s':>7} "
          f"{'ratio':>6} {'goal':>5} {'diff':>8}  eigensolver")
    failed, base = False, None
    for name, size, modes, buckle, limit, goal in rows:
        extra = ["--modes", modes, "--method", "auto", "--buckle", int(buckle)]
        with tempfile.TemporaryDirectory() as tmp:
            ccx_wall, ccx_v = None, None
            if have_ccx and limit is None:
                driver(exe, [*size, "hex8", "deck", *extra, "--inp", os.path.join(tmp, "cantilever.inp")], 1)
                ccx_wall, ccx_v = ccx_frequencies(tmp, modes, BUCKLING) if buckle else ccx_frequencies(tmp, modes)
            rec = driver(exe, [*size, "hex8", "run", *extra], 4, limit)
        if "error" in rec:
            print(f"{name:>13} failed: {rec['error']}")
            failed = True
            continue
        key = "factor" if buckle else "freq"
        ours = [float(rec[f"{key}_{k + 1}"]) for k in range(modes) if f"{key}_{k + 1}" in rec]
        if len(ours) < modes:  # no ratio of a run that found fewer modes than asked
            print(f"{name:>13} failed: {len(ours)} of {modes} {'load factors' if buckle else 'modes'} found")
            failed = True
            continue
        ratio = diff = ccx_s = "-"
        if ccx_wall is not None:
            diff = f"{max(abs(a - b) / b for a, b in zip(ours, ccx_v)):.1e}"
            ratio = f"{rec['wall'] / ccx_wall:.2f}"
            ccx_s = f"{ccx_wall:.1f}"
        elif limit is not None and base is not None:
            ratio = f"{rec['wall'] / base:.2f}"
            ccx_s = "(305k)" if not quick else "(small)"
        if name == "10 modes":
            base = rec["wall"]
        how = "LOBPCG, multigrid" if "multigrid as preconditioner" in rec["reason"] else (
            "LOBPCG, factor" if "LOBPCG on the factor" in rec["reason"] else "subspace, factor")
        print(f"{name:>13} {rec['unknowns']:>8} {rec['wall']:>8.1f} {rec['iterations']:>4} {rec['peak_mb']:>8} "
              f"{rec['solver']:>9} {ccx_s:>7} {ratio:>6} {goal:>5} {diff:>8}  {how}", flush=True)
    # the user's call on the 10-mode cantilever: the default element (incompatible modes) and
    # the automatic choice, in a process of its own, against CalculiX's C3D8I on one thread
    with tempfile.TemporaryDirectory() as tmp:
        ccx_wall = None
        if have_ccx:
            deck = os.path.join(tmp, "cantilever.inp")
            driver(exe, [*small, "hex8", "deck", "--modes", 10, "--inp", deck], 1)
            _default_call.ccx_deck(deck, "hex8")
            ccx_wall, ccx_v = ccx_frequencies(tmp, 10)
        rec = _default_call.run(build, "modal", small, 4, modes=10)
    if "error" in rec:
        print(f"{'default call':>13} failed: {rec['error']}")
        return True
    ratio = diff = ccx_s = "-"
    if ccx_wall is not None:
        diff = f"{max(abs(a - b) / b for a, b in zip(rec['freqs'], ccx_v)):.1e}"
        ratio = f"{rec['wall'] / ccx_wall:.2f}"
        ccx_s = f"{ccx_wall:.1f}"
    print(f"{'default call':>13} {rec['unknowns']:>8} {rec['wall']:>8.1f} {rec['iterations']:>4} "
          f"{rec['peak_mb']:>8} {rec['solver']:>9} {ccx_s:>7} {ratio:>6} {'-':>5} {diff:>8}  "
          f"10 modes, default element, against C3D8I", flush=True)
    return failed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("--threads", default="1,4,8", help="worker counts, comma separated")
    ap.add_argument("--modes", type=int, default=10)
    ap.add_argument("--scale", action="store_true", help="the rows at scale (305k and 1M unknowns, buckling)")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "modal")
    if not os.path.exists(exe):
        print(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build", file=sys.stderr)
        return 1
    if args.scale:
        return 1 if scale_rows(exe, args.quick, shutil.which("ccx") is not None, args.build) else 0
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
            # the user's call: default element and solver choice, against C3D8I or C3D10
            if have_ccx and element == "hex8":
                _default_call.ccx_deck(os.path.join(tmp, "cantilever.inp"), element)
                ccx_wall, ccx_f = ccx_frequencies(tmp, args.modes)
            for t in counts:
                rec = _default_call.run(args.build, "modal", size, t, modes=args.modes, element=element)
                if "error" in rec:
                    print(f"{element:>6} default failed: {rec['error']}")
                    failed = True
                    continue
                ratio = diff = ccx_s = "-"
                if ccx_wall is not None:
                    diff = f"{max(abs(a - b) / b for a, b in zip(rec['freqs'], ccx_f)):.1e}"
                    ratio = f"{rec['wall'] / ccx_wall:.2f}"
                    ccx_s = f"{ccx_wall:.2f}"
                cells = size[0] * size[1] * size[2] * (6 if element == "tet10" else 1)
                asm_s = rec["timing"].get("stiffness and mass assembly")
                asm = f"{asm_s:.3f} s" if asm_s is not None else "-"
                print(f"{element:>6} {cells:>7} {rec['unknowns']:>8} {t:>3} {rec['solve_s']:>8.2f} "
                      f"{rec['wall']:>7.2f} {rec['iterations']:>4} {rec['peak_mb']:>8} {ccx_s:>7} {ratio:>6} "
                      f"{diff:>9}  default ({rec['solver']}; CalculiX "
                      f"{'C3D8I' if element == 'hex8' else 'C3D10'}; stiffness and mass assembly {asm})", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
