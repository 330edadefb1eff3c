"""Simply supported square plate of four-node shells: our Structure solve against
CalculiX (S4) on the same mesh.

Usage: /usr/bin/python3 bench/bench_structure.py [--build DIR] [--quick] [--threads 8]
       [--ccx-max 200000] [--agree 0.01]

For each mesh (64, 128 and 256 cells a side; --quick: 32 and 64) the plate of
qorvane.Structure is built and solved under uniform pressure; the table gives
the wall time of a process of its own that imports the package, builds and
solves the plate (as CalculiX's time is its process's, deck read and results
written; the two run in turn --repeat times, default 2, and each keeps its
fastest run), the library's "beam and shell assembly" stage in that process,
the centre deflection over the thin-plate value 0.00406 q a^4 / D, and, up to
--ccx-max unknowns, CalculiX's wall time (as many threads, OMP_WAIT_POLICY=PASSIVE:
the idle threads of its OpenBLAS yield; a run on another count than it prints stops the
bench) on the identical S4 deck (which it
expands into solid elements), its largest deflection over the same thin-plate
value and the ratio of our time over its time (goal <= 0.5), printed only where
the two largest deflections agree within --agree (default 1%, relative; where its
fastest threaded run is off ours, its one serial run decides, and its time is that of its
fastest threaded run with the serial answer; on more than one thread no ratio is taken
where that serial run was the faster (a loaded machine) or failed; a deflection that is not a number
agrees with none). CalculiX's iterative solver (SOLVER=ITERATIVE CHOLESKY) runs on
the same deck after each run of its default one: where every run of it reached its
default solver's answer (within --agree) and it was faster, the ratio is taken to it (its
faster way; on more than one thread it then runs once serially too, and where that run was
faster or failed the goal is not checked). Both
run in processes of their own on the cores this one may use (pin the bench with
taskset). Answers that differ, a CalculiX run that fails or is not installed and a
missed goal make the bench exit 1. --build is accepted for bench/run.py and not used: the
benchmark runs the package in the source tree.
"""

import argparse
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import _bytecode
import _ccx

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

E, NU, T, Q, A = 210e9, 0.3, 0.01, 1e3, 1.0
TIMING = re.compile(r"^\[qorvane\] beam and shell assembly .*: (\d+\.\d{3}) s$")


# The plate as a user's script builds it: the timed child runs these lines and nothing of the
# bench (whose own imports, compileall and subprocess among them, no user's process has).
PLATE = """import qorvane as qv
s = qv.Structure()
s.shells_from_mesh(qv.Mesh.rectangle({a!r}, {a!r}, {n}, {n}, "quad4"), {t!r}, {e!r}, {nu!r}, pressure={p!r})
edge = s.nodes_where(lambda x, y, z: min(x, y, {a!r} - x, {a!r} - y) < 1e-9)
s.fix(edge, "uz").fix(0, ["ux", "uy"]).fix(s.nearest_node(({a!r}, 0)), "uy")
"""


def plate_script(n):
    """The lines that build the plate of ``n`` x ``n`` shells (the Structure ``s``)."""
    return PLATE.format(a=A, n=int(n), t=T, e=E, nu=NU, p=-Q)


def plate(n):
    space = {}
    exec(plate_script(n), space)
    return space["s"]


def ours(n):
    """(the plate, its deflection, the wall time of a process of its own that builds and solves it,
    the library's assembly stage): set-up counts on our side as CalculiX's counts on its side.
    The package runs from its bytecode, as installed."""
    _bytecode.compile_package()
    code = (f"import sys; sys.path.insert(0, {os.path.dirname(HERE)!r})\n" + plate_script(n)
            + "r = s.solve()\nprint(-r.displacement[:, 2].min())\n")
    env = dict(os.environ, QORVANE_TIMING="1")
    t0 = time.monotonic()
    p = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    wall = time.monotonic() - t0
    if p.returncode != 0:
        sys.exit(p.stdout + p.stderr)
    assembly = sum(float(m.group(1)) for m in map(TIMING.match, p.stderr.splitlines()) if m)
    return plate(n), float(p.stdout.split()[-1]), wall, assembly


def ccx_deck(s):
    nodes = s.nodes
    lines = ["*NODE, NSET=NALL"] + [f"{i + 1}, {x!r}, {y!r}, {z!r}" for i, (x, y, z) in enumerate(nodes)]
    lines.append("*ELEMENT, TYPE=S4, ELSET=PLATE")
    lines += [f"{k + 1}, " + ", ".join(str(n + 1) for n in rec[0]) for k, rec in enumerate(s._shells)]
    lines += ["*MATERIAL, NAME=STEEL", "*ELASTIC", f"{E!r}, {NU!r}",
              "*SHELL SECTION, ELSET=PLATE, MATERIAL=STEEL", f"{T!r}", "*BOUNDARY"]
    lines += [f"{n + 1}, {d + 1}, {d + 1}, 0." for (n, d) in s._fixed]
    lines += ["*STEP", "*STATIC", "*DLOAD"] + [f"{k + 1}, P, {-Q!r}" for k in range(len(s._shells))]
    lines += ["*NODE PRINT, NSET=NALL", "U", "*END STEP"]
    return "\n".join(lines) + "\n"


def ccx(deck, threads):
    with tempfile.TemporaryDirectory() as tmp:
        with open(os.path.join(tmp, "plate.inp"), "w") as f:
            f.write(deck)
        env = dict(os.environ, OMP_NUM_THREADS=str(threads), CCX_NPROC_EQUATION_SOLVER=str(threads),
                   CCX_NPROC_STIFFNESS=str(threads), CCX_NPROC_RESULTS=str(threads),
                   OMP_WAIT_POLICY="PASSIVE")
        t0 = time.monotonic()
        proc = subprocess.run(["ccx", "plate"], cwd=tmp, env=env, capture_output=True, text=True)
        wall = time.monotonic() - t0
        if proc.returncode != 0:
            return None
        _ccx.check_threads(proc.stdout, threads)
        deflections = []
        with open(os.path.join(tmp, "plate.dat")) as f:
            for line in f:
                parts = line.split()
                if len(parts) == 4 and parts[0].isdigit():
                    deflections.append(abs(float(parts[3])))
        # a node's value that is not a number leaves no answer (max would pass over it)
        ok = deflections and all(math.isfinite(v) for v in deflections)
        return wall, max(deflections) if ok else math.nan


def iterative(deck):
    """The deck ``deck`` with CalculiX's iterative solver set in place of its default."""
    text, steps = re.subn(r"(?m)^\*STATIC.*$", "*STATIC, SOLVER=ITERATIVE CHOLESKY", deck)
    if steps != 1:  # else the run would be its default solver under the iterative one's name
        raise RuntimeError(f"the deck holds {steps} *STATIC lines, not one: no iterative solver set")
    return text


def ccx_iterative(deck, threads):
    """``ccx`` on the deck with CalculiX's iterative solver."""
    return ccx(iterative(deck), threads)


def faster_way(out, its, agree, serial):
    """(CalculiX's run the ratio is taken to, note, whether the goal is not checked): its
    iterative solver's fastest run in place of ``out`` (wall, deflection: its default solver's)
    where every run of it (``its``) reached that answer within ``agree`` and was faster; there
    ``serial()`` runs it once on one thread (``serial`` None on one thread), and a serial run
    that failed or beat the threaded one (a loaded machine) leaves the goal unchecked."""
    if not its or None in its or not all(agrees(r[1], out[1], agree) for r in its):
        return out, "", False
    best = min(its)
    if not best[0] < out[0]:
        return out, f"  (CalculiX's iterative solver {best[0]:.2f} s)", False
    note = f"  (against CalculiX's iterative solver, {best[0]:.2f} s: its faster way)"
    if serial is None:
        return best, note, False
    serial_it = serial()
    if serial_it is None:
        return best, note + "  its iterative serial run failed: no ratio, goal NOT checked", True
    if serial_it[0] < best[0]:
        return best, note + (f"  its iterative solver ran slower threaded than on 1 thread ({serial_it[0]:.2f} s): "
                             "no ratio, goal NOT checked"), True
    return best, note, False


def agrees(w, ref, agree):
    """Whether the largest deflection ``w`` lies within ``agree`` of ``ref`` (relative); a
    deflection that is not finite, or a reference of 0 (a plate that did not bend), is none."""
    return math.isfinite(w) and math.isfinite(ref) and ref != 0.0 and abs(w - ref) <= agree * abs(ref)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=8)
    ap.add_argument("--ccx-max", type=int, default=200000)
    ap.add_argument("--repeat", type=int, default=2, help="runs of each code in turn per row (the fastest kept)")
    ap.add_argument("--agree", type=float, default=0.01,
                    help="the largest relative difference of the two largest deflections that agree")
    args = ap.parse_args()
    failed = False
    os.environ["QORVANE_THREADS"] = str(args.threads)
    sizes = (32, 64) if args.quick else (64, 128, 256)
    d = E * T ** 3 / (12 * (1 - NU ** 2))
    w_ref = 0.00406 * Q * A ** 4 / d
    print(f"{'cells':>8} {'unknowns':>9} {'ours s':>7} {'asm s':>6} {'w/w_thin':>9} {'ccx s':>7} {'ratio':>6} "
          f"{'ccx w/w':>8}  goal <= 0.5 (ratio)")
    for n in sizes:
        s, w, wall, assembly = ours(n)
        unknowns = 6 * len(s._nodes)
        ccx_s = ratio = ccx_w = "-"
        note = ""
        if not shutil.which("ccx"):
            note = "  (ccx is not installed: no ratio, goal NOT checked)"
            failed = True
        elif unknowns > args.ccx_max:
            note = f"  (CalculiX not run above {args.ccx_max} unknowns: no ratio)"
        else:
            deck = ccx_deck(s)
            # CalculiX by its default solver, then by its iterative one
            runs, its = [ccx(deck, args.threads)], [ccx_iterative(deck, args.threads)]
            for _ in range(max(1, args.repeat) - 1):  # the codes in turn, the fastest of each kept
                again = ours(n)
                if again[1] != w:
                    note += "  NOT the same deflection in every run"
                    failed = True
                wall, assembly = min((wall, assembly), again[2:])
                runs.append(ccx(deck, args.threads))
                its.append(ccx_iterative(deck, args.threads))
            out = None if None in runs else min(runs)
            slower = None  # CalculiX's serial time where it beat its threaded run
            # one serial run of CalculiX: no ratio to a threaded run slower than it (a loaded machine)
            serial = ccx(deck, 1) if out is not None and args.threads != 1 else None
            serial_failed = out is not None and args.threads != 1 and serial is None
            if serial is not None and not agrees(w, out[1], args.agree):
                # CalculiX's threaded runs have answered otherwise on a loaded machine: the serial
                # run decides, and its time is that of its fastest threaded run with that answer
                sound = [r for r in runs if agrees(r[1], serial[1], args.agree)]
                if sound and len(sound) < len(runs):
                    out = min(sound)
                    note += f"  ({len(runs) - len(sound)} of {len(runs)} CalculiX runs off its serial answer)"
            if serial is not None and serial[0] < out[0]:
                slower = serial[0]
            way_unchecked = False
            if out is not None and slower is None and not serial_failed:
                # its iterative solver, where every run of it reached its answer and was faster
                serial_it = None if args.threads == 1 else lambda: ccx_iterative(deck, 1)
                out, way, way_unchecked = faster_way(out, its, args.agree, serial_it)
                note += way
            if out is None:
                note = "  CalculiX failed: no ratio"
                failed = True
            else:
                ccx_s, ccx_w = f"{out[0]:.2f}", f"{out[1] / w_ref:.4f}"
                if not agrees(w, out[1], args.agree):
                    note += f"  deflections differ by more than {args.agree:.0%}: no ratio"
                    failed = True
                elif slower is not None:
                    note += (f"  CalculiX ran slower on {args.threads} threads than on 1 ({slower:.2f} s): "
                             "no ratio, goal NOT checked")
                    failed = True
                elif serial_failed:  # no serial time: whether its threaded run was the faster is not known
                    note += "  CalculiX's serial run failed: no ratio, goal NOT checked"
                    failed = True
                elif way_unchecked:
                    failed = True
                else:
                    ratio = f"{wall / out[0]:.2f}"
                    if not wall / out[0] <= 0.5:
                        note += "  goal NOT met"
                        failed = True
        print(f"{n * n:>8} {unknowns:>9} {wall:>7.2f} {assembly:>6.3f} {w / w_ref:>9.4f} {ccx_s:>7} {ratio:>6} "
              f"{ccx_w:>8}{note}",
              flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
