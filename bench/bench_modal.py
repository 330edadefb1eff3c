"""Modal analysis: the 10 lowest modes of clamped cantilevers against CalculiX.

Usage: /usr/bin/python3 bench/bench_modal.py [--build DIR] [--quick]
       [--threads 1,4,8] [--modes 10] [--scale] [--part-size 0.049] [--part-threads 1]
       [--repeat 2] [--only-part] [--part-msh FILE]

The driver `modal` builds a hex8 (156 x 14 x 14 cells) and a tet10 (60 x 8 x
8 cubes, six tetrahedra each) cantilever of about 106,000 unknowns (--quick:
about 12,000), clamped at one end, and finds the lowest modes at each worker
count (assembly, factorisation and the subspace iteration); it also writes the
same mesh, material and constraints as a CalculiX deck (C3D8 or C3D10, a
*FREQUENCY step). CalculiX runs on the same threads as our row (its
OMP_NUM_THREADS and CCX_NPROC_* at the row's count, OMP_WAIT_POLICY=PASSIVE),
both in processes of their own on the cores this one may use (pin the bench
with taskset: every process inherits the cores).
The two codes run in turn --repeat times per row (default 2) and each keeps its
fastest run (the --scale rows, minutes each, run once). The ratio is our
process's wall time over CalculiX's (goal <= 0.8); freq diff
is the largest relative difference of the frequencies (CalculiX prints seven
digits). A ratio is printed only where the two answers agree (within
--agree, default 1e-4): CalculiX's threaded eigensolver can split mode pairs that must be
equal on a symmetric mesh, and its threaded *BUCKLE at its default accuracy
can return spurious factors, so where they differ CalculiX is run again on
one thread: if our answer agrees with that, the row says the anchor's
threaded answer was off and prints no ratio; if not, the row says the answers
differ. No ratio is taken to a CalculiX run slower on more threads than on
fewer (a loaded machine; where --threads holds no count below a row's, CalculiX
runs once on one thread for it). A row with a goal and no ratio, whatever the reason
it prints, leaves the goal unchecked: it counts as missed. A missed goal exits
non-zero, and so do frequencies that are not bit for bit those of the first
thread count.

The rows "default" time what a user's script runs on the same cantilevers, each
in a Python process of its own: ``Elasticity(mesh, E, nu, density).modal(k)``
with the default element (hex8 with incompatible modes; tet10) and the automatic
solver choice (bench/_default_call.py; wall s is the process's, start-up and
import included; modal s the call's), against CalculiX on the same deck with
its element of that formulation (C3D8I; C3D10) on the same threads as the row,
with the library's "stiffness and mass assembly" timing line of that call. Our
hex8 and C3D8I are two elements of one formulation: their answers agree within
ELEMENT_AGREE (2e-3), below the error of the mesh itself.

The rows "part" time the user's path on a part meshed by Gmsh: the plate
4 x 2 x 0.2 with a hole of bench/_part_call.py in tet10 of element size
--part-size (0.049: about 305,000 unknowns; --quick 0.1), held on one end,
meshed once and kept; each run is a Python process of its own that runs the
modal project reading that mesh file (``Study.from_project(p).solve()`` with
--modes modes, as the window does: start-up, import, the mesh read, assembly,
the eigensolver and the result), against CalculiX (C3D10, *FREQUENCY) on the
same mesh, per --part-threads count (default one thread: CalculiX's threaded
eigensolver is off by up to 1.8 % on this part). The two codes alternate
--repeat times and each keeps its fastest run (the spread is printed; on more
than one thread CalculiX's fastest run with its serial answer, where one has it);
the same rules for the ratio as above (none to a CalculiX run slower on more threads
than on fewer, CalculiX run once on one thread where --part-threads holds no count
below a row's), with the goal PART_GOAL (0.1). A run that
the free memory sent off the factor (the automatic choice, when other processes
hold the machine's memory) is left out of the row, which says so with the free
memory at each run's start; where every run went so, the row fails. --only-part
runs these rows alone.

--scale runs the rows at scale instead, at 4 threads with the automatic
choice (the path a user's call takes), on one plain hex8 cantilever of
11.5 x 1 x 1: 230 x 20 x 20 cells (305,613 unknowns; --quick 69 x 6 x 6)
for 10 modes, 50 modes and 4 buckling load factors of a unit axial end
load (CalculiX *BUCKLE with the same nodal forces), each against CalculiX on
4 threads (goals 0.3, 0.2 and 0.1; CalculiX then runs once on one thread as well,
and no ratio is taken where that run was the faster: on the --quick cantilever its
4 threads took 5.5-6.9 s against 0.7 s on one, at 305k unknowns 72 s against 129 s),
and 345 x 30 x 30 cells (997,518
unknowns; --quick 104 x 9 x 9) for 10 modes under an 8 GB address-space
limit, where the factor (about 12 GB) does not fit and LOBPCG runs on the
multigrid: its ratio is to the 305k row's time (goal 4.5; the unknowns grow
3.26 times). CalculiX is not run on that row: its factorisation of the same
matrix does not fit in the row's 8 GB either. A last row times the user's call,
``Elasticity(...).modal(10)`` with the default element, on the 10-mode
cantilever in a process of its own at 4 threads, against CalculiX's C3D8I on
4 threads.
"""

import argparse
import math
import os
import re
import resource
import shutil
import subprocess
import sys
import tempfile
import time

import _ccx
import _default_call
import _part_call

HERE = os.path.dirname(os.path.abspath(__file__))
PART_GOAL = 0.1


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


def ccx_frequencies(folder, modes, heading, threads=1):
    """(wall seconds, frequencies in Hz) of CalculiX on folder/cantilever.inp on ``threads``
    threads (with the buckling heading: the load factors)."""
    n = str(threads)
    env = dict(os.environ, OMP_NUM_THREADS=n, CCX_NPROC_EQUATION_SOLVER=n, CCX_NPROC_STIFFNESS=n,
               CCX_NPROC_RESULTS=n, OMP_WAIT_POLICY="PASSIVE")
    t0 = time.monotonic()
    proc = subprocess.run(["ccx", "cantilever"], cwd=folder, env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if proc.returncode != 0:
        raise RuntimeError(proc.stdout[-1000:])
    _ccx.check_threads(proc.stdout, threads)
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


# Two elements of one formulation (our hex8 with incompatible modes and C3D8I) give
# frequencies that differ by their discretisation, not by a fault. On the 10-mode
# cantilever of 156 x 14 x 14 cells they differ by 3.5e-4, and by 1.4e-3 at 78 x 7 x 7,
# while that halving of the cells' size moves our modes by 2.9e-3 to 6.6e-3: answers
# within this relative difference, below the meshes' own error, are the same answer.
ELEMENT_AGREE = 2e-3

EIGEN = "E I G E N V A L U E   O U T P U T"
BUCKLING = "B U C K L I N G   F A C T O R   O U T P U T"


def apart(ours, theirs, modes=None):
    """The largest relative difference of the first ``modes`` (default: all of ours) of two
    codes' frequencies (or factors); inf where one has fewer, a reference value is 0, or a
    value is not a number (max() of the differences would pass over a NaN)."""
    n = len(ours) if modes is None else modes
    if len(ours) < n or len(theirs) < n:
        return float("inf")
    d = [abs(a - b) / abs(b) if b != 0.0 else math.inf for a, b in zip(ours[:n], theirs[:n])]
    return max(d) if all(math.isfinite(v) for v in d) else float("inf")


def compare(ours, folder, modes, heading, threads, wall, agree, same_element=True):
    """Our ``wall`` and answer ``ours`` against CalculiX on folder/cantilever.inp at
    ``threads``: {"ccx_s", "diff", "ratio" (None where the answers differ), "note",
    "failed"}. Where they differ, CalculiX on one thread decides whose answer is off;
    where ``same_element`` is false (CalculiX's element of the formulation is not the
    same element) the answers agree within ELEMENT_AGREE, and answers that differ by
    more give no ratio but are no failure."""
    if not same_element:
        agree = max(agree, ELEMENT_AGREE)
    ccx_wall, theirs = ccx_frequencies(folder, modes, heading, threads)

    def spread(v):
        return apart(ours, v)

    row = {"ccx_s": ccx_wall, "diff": spread(theirs), "ratio": None, "note": "", "failed": False}
    if row["diff"] <= agree:
        row["ratio"] = wall / ccx_wall
        return row
    one = spread(ccx_frequencies(folder, modes, heading, 1)[1]) if threads != 1 else row["diff"]
    if one <= agree:
        row["note"] = (f"CalculiX's answer on {threads} threads is off (ours is within {one:.1e} "
                       f"of its answer on one thread): no ratio")
    elif not same_element:
        row["note"] = f"CalculiX's element is another formulation; the answers differ by {one:.1e}: no ratio"
    else:
        row["note"] = f"the answers differ by {one:.1e}: no ratio"
        row["failed"] = True
    return row


def fastest_pair(pairs):
    """Of the (our record, CalculiX row) pairs of alternating runs: (our fastest record, the
    row of the fastest CalculiX run with its ratio over that record, whether every run of ours
    gave the same frequencies); a run whose answers did not agree gives the row (no ratio)."""
    best = min((rec for rec, _ in pairs), key=lambda r: r["wall"])
    alike = all(rec["freqs"] == best["freqs"] for rec, _ in pairs)
    rows = [row for _, row in pairs]
    if rows[0] is None:
        return best, None, alike
    for row in rows:
        if row["ratio"] is None:
            return best, row, alike
    row = dict(min(rows, key=lambda r: r["ccx_s"]))
    row["ratio"] = best["wall"] / row["ccx_s"]
    return best, row, alike


def slower(row, t, times):
    """No ratio to a CalculiX run slower on ``t`` threads than one on fewer (``times``:
    threads to its seconds, of the same deck): the machine was too loaded for it."""
    if row is None:
        return
    fewer = [u for u, s in times.items() if u < t and s < row["ccx_s"]]
    times[t] = row["ccx_s"]
    if fewer and row["ratio"] is not None:
        row["ratio"] = None
        row["note"] = (row["note"] + "; " if row["note"] else "") + (
            f"CalculiX ran slower on {t} threads than on {min(fewer)} (a loaded machine): no ratio")


def serial_too(row, t, times, folder, modes, heading):
    """Where the ratio of ``row`` (on ``t`` threads) has no CalculiX run on fewer threads in
    ``times`` (threads to its seconds on the deck in ``folder``) to be checked against,
    CalculiX's seconds on one thread put in: its threaded runs have spun out on a loaded
    machine (5.5-6.9 s on 4 threads against 0.7 s on one), and a ratio to such a run flatters."""
    if row is not None and row["ratio"] is not None and t != 1 and not any(u < t for u in times):
        times[1] = ccx_frequencies(folder, modes, heading, 1)[0]


def cells_text(row, goal):
    """The ccx s, ratio and diff columns of a compared row, and whether it missed its goal: a
    row with a goal and no ratio (no CalculiX run, answers that differ, a CalculiX run slower
    on more threads) leaves it unchecked, which counts as missed."""
    if row is None:
        return f"{'-':>7} {'-':>6} {'-':>8}", goal is not None
    ratio = f"{row['ratio']:.2f}" if row["ratio"] is not None else "-"
    missed = row["failed"] or (goal is not None and (row["ratio"] is None or row["ratio"] > goal))
    return f"{row['ccx_s']:>7.2f} {ratio:>6} {row['diff']:>8.1e}", missed


def scale_rows(exe, quick, have_ccx, build, agree):
    """The rows at scale (see the module's docstring); True when one failed."""
    small, large = ((69, 6, 6), (104, 9, 9)) if quick else ((230, 20, 20), (345, 30, 30))
    rows = [("10 modes", small, 10, False, None, 0.3), ("1M, 10 modes", large, 10, False, 8 << 30, 4.5),
            ("50 modes", small, 50, False, None, 0.2), ("buckling 4", small, 4, True, None, 0.1)]
    print("rows at scale: plain hex8 cantilever, 4 threads, automatic choice; CalculiX on 4 threads")
    print(f"{'row':>13} {'unknowns':>8} {'s':>8} {'iter':>4} {'peak MB':>8} {'solver':>9} {'ccx s':>7} "
          f"{'ratio':>6} {'diff':>8} {'goal':>5}  eigensolver")
    failed, base = False, None
    for name, size, modes, buckle, limit, goal in rows:
        extra = ["--modes", modes, "--method", "auto", "--buckle", int(buckle)]
        with tempfile.TemporaryDirectory() as tmp:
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
            row = None
            if have_ccx and limit is None:
                driver(exe, [*size, "hex8", "deck", *extra, "--inp", os.path.join(tmp, "cantilever.inp")], 1)
                heading = BUCKLING if buckle else EIGEN
                row = compare(ours, tmp, modes, heading, 4, rec["wall"], agree)
                if row["ratio"] is not None:  # no ratio to a run slower than its serial one
                    slower(row, 4, {1: ccx_frequencies(tmp, modes, heading, 1)[0]})
        if name == "10 modes":
            base = rec["wall"]
        if limit is not None and base is not None:
            ratio = rec["wall"] / base
            cells = f"{'(305k)' if not quick else '(small)':>7} {ratio:>6.2f} {'-':>8}"
            missed = ratio > goal
        else:
            cells, missed = cells_text(row, goal)
        failed = failed or missed
        how = "LOBPCG, multigrid" if "multigrid as preconditioner" in rec["reason"] else (
            "LOBPCG, factor" if "LOBPCG on the factor" in rec["reason"] else "subspace, factor")
        note = f"; {row['note']}" if row is not None and row["note"] else ""
        print(f"{name:>13} {rec['unknowns']:>8} {rec['wall']:>8.1f} {rec['iterations']:>4} {rec['peak_mb']:>8} "
              f"{rec['solver']:>9} {cells} {goal:>5}  {how}{note}{'  NOT met' if missed else ''}", flush=True)
    # the user's call on the 10-mode cantilever: the default element (incompatible modes) and
    # the automatic choice, in a process of its own, against CalculiX's C3D8I on 4 threads
    with tempfile.TemporaryDirectory() as tmp:
        rec = _default_call.run(build, "modal", small, 4, modes=10)
        if "error" in rec:
            print(f"{'default call':>13} failed: {rec['error']}")
            return True
        row = None
        if have_ccx:
            deck = os.path.join(tmp, "cantilever.inp")
            driver(exe, [*small, "hex8", "deck", "--modes", 10, "--inp", deck], 1)
            _default_call.ccx_deck(deck, "hex8")
            row = compare(rec["freqs"], tmp, 10, EIGEN, 4, rec["wall"], agree, same_element=False)
    cells, missed = cells_text(row, None)
    note = f"; {row['note']}" if row is not None and row["note"] else ""
    print(f"{'default call':>13} {rec['unknowns']:>8} {rec['wall']:>8.1f} {rec['iterations']:>4} "
          f"{rec['peak_mb']:>8} {rec['solver']:>9} {cells} {'-':>5}  "
          f"10 modes, default element, against C3D8I{note}", flush=True)
    return failed or missed


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("--threads", default="1,4,8", help="worker counts, comma separated")
    ap.add_argument("--modes", type=int, default=10)
    ap.add_argument("--agree", type=float, default=1e-4,
                    help="the largest relative difference of two answers that agree")
    ap.add_argument("--scale", action="store_true", help="the rows at scale (305k and 1M unknowns, buckling)")
    ap.add_argument("--part-size", type=float, default=None,
                    help="element size of the tet10 part (default 0.049; --quick 0.1)")
    ap.add_argument("--part-threads", default="1", help="worker counts of the part's rows")
    ap.add_argument("--repeat", type=int, default=2, help="alternating runs of each code per row (the fastest kept)")
    ap.add_argument("--only-part", action="store_true", help="the part's rows alone")
    ap.add_argument("--part-msh", help="a kept MSH file of the part (as bench/_part_call.py meshes it) "
                                       "instead of meshing it: the same mesh for runs to be compared")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "modal")
    if not os.path.exists(exe):
        print(f"{exe} does not exist: configure with -DQOR_BENCH=ON and build", file=sys.stderr)
        return 1
    have_ccx = shutil.which("ccx") is not None
    if not have_ccx:
        print("ccx (CalculiX) is not installed (scripts/install-deps --bench): no CalculiX column and no "
              "ratios, so the goals against it are not checked")
    if args.only_part:
        if not have_ccx:
            return 1
        size = args.part_size or (0.1 if args.quick else 0.049)
        return 1 if part_rows(args.build, args.part_msh or size,
                              [int(t) for t in args.part_threads.split(",")], args.modes,
                              args.repeat, args.agree) else 0
    if args.scale:
        return 1 if scale_rows(exe, args.quick, have_ccx, args.build, args.agree) else 0
    meshes = [("hex8", (70, 7, 7)), ("tet10", (28, 4, 4))] if args.quick else [("hex8", (156, 14, 14)),
                                                                              ("tet10", (60, 8, 8))]
    counts = [int(t) for t in args.threads.split(",")]
    print(f"modal analysis, {args.modes} modes, clamped cantilevers; CalculiX on the same threads")
    print(f"{'mesh':>6} {'cells':>7} {'unknowns':>8} {'thr':>3} {'modal s':>8} {'wall s':>7} {'iter':>4} "
          f"{'peak MB':>8} {'ccx s':>7} {'ratio':>6} {'diff':>8}  goal <= 0.8")
    failed = False
    for element, size in meshes:
        with tempfile.TemporaryDirectory() as tmp:
            deck = os.path.join(tmp, "cantilever.inp")
            if have_ccx:
                driver(exe, [*size, element, "deck", "--modes", args.modes, "--inp", deck], 1)
            times, first = {}, None
            for t in sorted(counts):
                pairs = []
                for _ in range(max(1, args.repeat)):  # the two codes in turn
                    rec = driver(exe, [*size, element, "run", "--modes", args.modes], t)
                    if "error" in rec:
                        break
                    rec["freqs"] = [float(rec[f"freq_{k + 1}"]) for k in range(args.modes)]
                    pairs.append((rec, compare(rec["freqs"], tmp, args.modes, EIGEN, t, rec["wall"], args.agree)
                                  if have_ccx else None))
                if "error" in rec:
                    print(f"{element:>6} failed: {rec['error']}")
                    failed = True
                    continue
                rec, row, alike = fastest_pair(pairs)
                ours = rec["freqs"]
                first = first or (t, ours)
                if ours != first[1] or not alike:  # printed to 17 digits: the same bits on every count
                    print(f"{element:>6} {t:>3} threads: NOT the frequencies of {first[0]} thread(s) "
                          "or of every run")
                    failed = True
                serial_too(row, t, times, tmp, args.modes, EIGEN)
                slower(row, t, times)
                cells, missed = cells_text(row, 0.8)
                failed = failed or missed
                note = f"  {row['note']}" if row is not None and row["note"] else ""
                print(f"{element:>6} {rec['cells']:>7} {rec['unknowns']:>8} {t:>3} {float(rec['modal_s']):>8.2f} "
                      f"{rec['wall']:>7.2f} {rec['iterations']:>4} {rec['peak_mb']:>8} {cells}"
                      f"{note}{'  NOT met' if missed else ''}", flush=True)
            # the user's call: default element and solver choice, against C3D8I or C3D10
            if have_ccx:
                _default_call.ccx_deck(deck, element)
            times, first = {}, None
            for t in sorted(counts):
                pairs = []
                for _ in range(max(1, args.repeat)):  # the two codes in turn
                    rec = _default_call.run(args.build, "modal", size, t, modes=args.modes, element=element)
                    if "error" in rec:
                        break
                    pairs.append((rec, compare(rec["freqs"], tmp, args.modes, EIGEN, t, rec["wall"], args.agree,
                                               same_element=element != "hex8") if have_ccx else None))
                if "error" in rec:
                    print(f"{element:>6} default failed: {rec['error']}")
                    failed = True
                    continue
                rec, row, alike = fastest_pair(pairs)
                first = first or (t, rec["freqs"])
                if rec["freqs"] != first[1] or not alike:
                    print(f"{element:>6} {t:>3} threads, default: NOT the frequencies of {first[0]} thread(s) "
                          "or of every run")
                    failed = True
                serial_too(row, t, times, tmp, args.modes, EIGEN)
                slower(row, t, times)
                cells, missed = cells_text(row, 0.8)
                failed = failed or missed
                cells_n = size[0] * size[1] * size[2] * (6 if element == "tet10" else 1)
                asm_s = rec["timing"].get("stiffness and mass assembly")
                asm = f"{asm_s:.3f} s" if asm_s is not None else "-"
                note = f"; {row['note']}" if row is not None and row["note"] else ""
                print(f"{element:>6} {cells_n:>7} {rec['unknowns']:>8} {t:>3} {rec['solve_s']:>8.2f} "
                      f"{rec['wall']:>7.2f} {rec['iterations']:>4} {rec['peak_mb']:>8} {cells}  default "
                      f"({rec['solver']}; CalculiX {'C3D8I' if element == 'hex8' else 'C3D10'}; stiffness and "
                      f"mass assembly {asm}{note}){'  NOT met' if missed else ''}", flush=True)
    if have_ccx:
        size = args.part_size or (0.1 if args.quick else 0.049)
        failed = part_rows(args.build, args.part_msh or size, [int(t) for t in args.part_threads.split(",")],
                           args.modes, args.repeat, args.agree) or failed
    else:
        print("part rows: CalculiX is not installed, goal not checked")
        failed = True
    return 1 if failed else 0


def part_rows(build, size, counts, modes, repeat, agree):
    """The part's rows (see the module's docstring); True when one failed."""
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        msh = size if isinstance(size, str) else _part_call.make(build, size, tmp)
        what = f"the mesh {size}" if isinstance(size, str) else f"element size {size}"
        unknowns = _part_call.deck(build, msh, os.path.join(tmp, "cantilever.inp"), "modal", modes)
        print(f"modal tet10 part (plate with a hole), {what}, {unknowns} unknowns, {modes} modes, "
              f"Study.from_project(p).solve() against CalculiX C3D10 on the same threads, fastest of {repeat} "
              f"alternating runs each")
        print(f"{'thr':>3} {'wall s':>7} {'spread':>7} {'peak MB':>8} {'ccx s':>7} {'spread':>7} {'ratio':>6} "
              f"{'diff':>8}  goal <= {PART_GOAL}")
        first = None
        ccx_times = {}  # threads: CalculiX's time of its row, against which no slower count is timed
        for t in counts:
            ours, theirs = [], []
            for _ in range(max(1, repeat)):
                rec = _part_call.run(build, "modal", msh, t, modes=modes)
                if "error" in rec:
                    print(f"{t:>3} part failed: {rec['error']}")
                    failed = True
                    break
                ours.append(rec)
                theirs.append(ccx_frequencies(tmp, modes, EIGEN, t))
            if len(ours) < max(1, repeat):
                continue
            # a run the free memory sent off the factor is no run of the factor's path
            ours, note = _part_call.factored_runs(ours)
            best = min(ours, key=lambda r: r["wall"])
            first = first or (t, best["freqs"])
            if any(r["freqs"] != first[1] for r in ours):
                failed = True
                note += f"  NOT the frequencies of {first[0]} thread(s)"
            wall_c, freqs_c = min(theirs, key=lambda r: r[0])
            diff = apart(best["freqs"], freqs_c, modes)
            serial_s = None
            if diff > agree and t != 1:
                # its threaded runs are not all alike: its time is that of its fastest run with
                # its serial answer, where one has it
                serial_s, one = ccx_frequencies(tmp, modes, EIGEN, 1)
                sound = [r for r in theirs if apart(r[1], one, modes) <= agree]
                if sound:
                    wall_c, freqs_c = min(sound, key=lambda r: r[0])
                    diff = apart(best["freqs"], freqs_c, modes)
                    note += f"  ({len(theirs) - len(sound)} of {len(theirs)} CalculiX runs off its serial answer)"
            else:
                one = freqs_c
            ratio = best["wall"] / wall_c if diff <= agree else None
            if ratio is not None and t != 1 and not any(u < t for u in ccx_times):
                # no count below t in the rows: CalculiX once on one thread (the run just made, if
                # one was), against which no slower run on t threads is timed
                ccx_times[1] = serial_s if serial_s is not None else ccx_frequencies(tmp, modes, EIGEN, 1)[0]
            fewer = [u for u, w in ccx_times.items() if u < t and w < wall_c]
            ccx_times[t] = wall_c
            if ratio is not None and fewer:
                ratio = None
                note += f"  CalculiX ran slower on {t} threads than on {min(fewer)} (a loaded machine): no ratio"
            elif ratio is None:
                off = apart(best["freqs"], one, modes) <= agree
                note += (f"  CalculiX's answer on {t} threads is off (ours agrees with its serial run): no ratio"
                         if off else f"  the answers differ by {diff:.1e}: no ratio")
            missed = ratio is None or ratio > PART_GOAL or not _part_call.factored(best)
            failed = failed or missed
            spread = max(r["wall"] for r in ours) - best["wall"]
            spread_c = max(w for w, _ in theirs) - wall_c
            cells = f"{ratio:>6.3f}" if ratio is not None else f"{'-':>6}"
            print(f"{t:>3} {best['wall']:>7.2f} {spread:>7.2f} {best['peak_mb']:>8} {wall_c:>7.2f} {spread_c:>7.2f} "
                  f"{cells} {diff:>8.1e}{note}{'  NOT met' if missed else ''}", flush=True)
    return failed


if __name__ == "__main__":
    sys.exit(main())
