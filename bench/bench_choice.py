"""The automatic solver choice of a static solve against both forced methods, case by case.

Usage: /usr/bin/python3 bench/bench_choice.py [--build DIR] [--quick] [--threads 1,4]
       [--cores 0-3] [--repeats 2] [--cases NAME,...] [--direct-max-gb 6]

Each case is solved through the path a user takes, ``Elasticity(...).solve()``
with the default element, once with method "auto" (the library's choice, which
says which solver ran), once with "direct" and once with "iterative", each in a
process of its own pinned to --cores with QORVANE_THREADS at each --threads
count; the three alternate, --repeats times (each in turn first; 7 times where
auto and the faster forced method solve in under a second), and each is judged by the
median of its runs. The time is that of ``solve()`` (assembly included). The ratio
is auto's median time over the faster forced method's in every row (goal <= 1.1),
whatever made auto choose
("why": "budget" where the factor was over a direct_mb the caller gave, which
--direct-mb sets; "crossover" where auto weighed the two; "ordering" where with
one unknown a node the ordering alone would be slower than the multigrid; "memory" where the
factor did not fit). A forced direct solve is skipped only when the library's
own memory figure refuses it: every run may map at most --direct-max-gb
beyond what it holds before the model is made (an address-space limit, the
machine being shared); the faster method is then the iterative one (a refusal after
runs of the same row that solved fails the row: its median is not of every run). A ratio
is printed only where the three answers agree (the largest displacement or
temperature within 1e-6 of each other, relative; a value that is not a number,
or 0 in all three, is no answer); a row whose answers differ
is a failure, and so is a method whose answer is not bit for bit the one of
its first thread count, or of each of its runs.

Cases (unknowns): hex8 cantilevers 6.7 x 1 x 1 of 80 x 12 x 12, 160 x 24 x 24 and
240 x 36 x 36 cells (41k, 290k, 1.0M), a tet10 plate 4 x 2 x 0.2 with a hole of
radius 0.3 meshed by Gmsh (about 290k; the mesh is made once and read by every
run), a slender beam 100 x 1 x 1 of 400 x 4 x 4 cells (aspect 100), a thick
block 1 x 1 x 1 coarse (20^3) and fine (40^3) and a thin plate 10 x 10 x 0.1
coarse (60 x 60 x 1) and fine (160 x 160 x 2); each clamped on its left face
with a traction on its right face. Then steady conduction
(``Conduction(...).solve()``) in the unit cube of 40^3 and 67^3 hex8 cells (64k
and 300k cells) and of 40^3 cubes of six tet4 each, held at 0 on the left face
with a uniform source. --quick keeps the small ones and names the others, whose goals
it leaves unchecked. "guess s" is the time of the automatic choice's guess at
the factor (the count from the grid's sizes on the structured hex8 meshes, the
guess on the matrix graph elsewhere) and
"guess/auto" its share of auto's time. "flops/nz" is the factorisation's flops
per stored entry of the matrix, what the crossover is set in (from the forced
direct solve; "~" the guess where it did not run).
"""

import argparse
import json
import math
import os
import re
import resource
import statistics
import subprocess
import sys
import tempfile
import time

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
TIMING = re.compile(r"^\[qorvane\] ([^(]+?)(?: \((.*)\))?: (\d+\.\d+) s$")

CASES = [
    ("cantilever 41k", {"cuboid": [6.6667, 1.0, 1.0, 80, 12, 12]}),
    ("cantilever 290k", {"cuboid": [6.6667, 1.0, 1.0, 160, 24, 24]}),
    ("cantilever 1.0M", {"cuboid": [6.6667, 1.0, 1.0, 240, 36, 36]}),
    ("tet10 plate, hole", {"plate_hole": 0.045}),
    ("slender beam", {"cuboid": [100.0, 1.0, 1.0, 400, 4, 4]}),
    ("thick coarse", {"cuboid": [1.0, 1.0, 1.0, 20, 20, 20]}),
    ("thick fine", {"cuboid": [1.0, 1.0, 1.0, 40, 40, 40]}),
    ("thin coarse", {"cuboid": [10.0, 10.0, 0.1, 60, 60, 1]}),
    ("thin fine", {"cuboid": [10.0, 10.0, 0.1, 160, 160, 2]}),
    ("conduction 64k", {"cuboid": [1.0, 1.0, 1.0, 40, 40, 40], "conduction": True}),
    ("conduction 300k", {"cuboid": [1.0, 1.0, 1.0, 67, 67, 67], "conduction": True}),
    ("conduction tet4", {"cuboid": [1.0, 1.0, 1.0, 40, 40, 40], "conduction": True, "element": "tet4"}),
]
QUICK = {"cantilever 41k", "slender beam", "thick coarse", "thin coarse", "conduction 64k"}


def use_build(build):
    """Makes `import qorvane` take the module built in `build` (when it holds one)."""
    module = os.path.join(build, "module", "_core.abi3.so")
    if os.path.exists(module) and "qorvane._core" not in sys.modules:
        import importlib.util
        s = importlib.util.spec_from_file_location("qorvane._core", module)
        core = importlib.util.module_from_spec(s)
        s.loader.exec_module(core)
        sys.modules["qorvane._core"] = core
    sys.path.insert(0, ROOT)


def child(spec):
    """Runs in the child: one solve, its record as JSON on stdout."""
    use_build(spec["build"])
    from qorvane.model import Conduction, Elasticity, Mesh
    if "cuboid" in spec["case"]:
        lx, ly, lz, nx, ny, nz = spec["case"]["cuboid"]
        mesh = Mesh.cuboid(lx, ly, lz, int(nx), int(ny), int(nz), element=spec["case"].get("element", "hex8"))
    else:
        mesh = Mesh.read(spec["msh"])
    # The machine is shared: no run may map more than --direct-max-gb beyond its start.
    used = int(open("/proc/self/statm").read().split()[0]) * resource.getpagesize()
    resource.setrlimit(resource.RLIMIT_AS, (used + int(spec["max_gb"] * 1e9), resource.RLIM_INFINITY))
    if spec["case"].get("conduction"):
        e = Conduction(mesh, 45.0).fix("left", 0.0).source(1e5)
    else:
        e = Elasticity(mesh, E=200e9, nu=0.3)
        e.fix("left", x=0.0, y=0.0, z=0.0).traction("right", (0.0, -1e6, 0.0))
    e.solver(method=spec["method"], direct_mb=spec.get("direct_mb"))
    t0 = time.monotonic()
    try:
        r = e.solve()
    except MemoryError as x:  # the library's own memory figure refused the factor
        print(json.dumps({"error": str(x), "memory": True}))
        return 0
    wall = time.monotonic() - t0
    field = r.u if hasattr(r, "u") else r.t
    unknowns = int(field.size)
    print(json.dumps({"wall": wall, "solver": r.solver, "iterations": r.iterations, "reason": r.solver_reason,
                      "unknowns": unknowns, "answer": float(abs(field).max()),
                      "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0}))
    return 0


def plate_hole_mesh(build, size, folder):
    """The tet10 plate with a hole, meshed once; the path of its MSH file."""
    use_build(build)
    from qorvane.geometry import Geometry
    g = Geometry(3)
    plate = g.box(0, 0, 0, 4, 2, 0.2)
    g.cut(plate, g.cylinder((1, 1, -0.1), (0, 0, 0.4), 0.3))
    g.name_boundary("left", x=0)
    g.name_boundary("right", x=4)
    g.mesh(size, element="tet10", keep=folder)
    return os.path.join(folder, "geometry.msh")


def solve(build, case, msh, method, threads, cores, max_gb, direct_mb=None):
    spec = {"build": build, "case": case, "msh": msh, "method": method, "max_gb": max_gb, "direct_mb": direct_mb}
    env = dict(os.environ, QORVANE_THREADS=str(threads), PYTHONPATH=ROOT, QORVANE_TIMING="1")
    pin = ["taskset", "-c", cores] if cores else []
    proc = subprocess.run(pin + [sys.executable, __file__, "--child", json.dumps(spec)], env=env,
                          capture_output=True, text=True)
    if proc.returncode != 0:
        return {"error": proc.stderr.strip()[-300:]}
    rec = json.loads(proc.stdout.strip().splitlines()[-1])
    for line in proc.stderr.splitlines():
        m = TIMING.match(line)
        if m and m.group(1) == "assembly":
            rec["nonzeros"] = int(re.search(r"(\d+) nonzeros", m.group(2)).group(1))
        elif m and m.group(1) == "numeric factorisation":
            rec["flops"] = float(re.match(r"(\S+) flops", m.group(2)).group(1))
        elif m and m.group(1) in ("factor guess", "grid factor count"):
            rec["guessed flops"] = float(re.search(r"\((\S+) flops\)", m.group(2)).group(1))
        if m:
            rec[m.group(1)] = float(m.group(3))
            if m.group(2):
                rec[m.group(1) + " (" + m.group(2) + ")"] = float(m.group(3))
    return rec


#: The three methods' answers (their largest displacement or temperature) agree within this,
#: relative to the largest.
AGREE = 1e-6


def apart(answers):
    """The spread of ``answers`` (largest values of each method's field) relative to the
    largest; inf where one is not a number or every one is 0 (no field to compare)."""
    if not all(math.isfinite(v) for v in answers) or not any(answers):
        return math.inf
    return (max(answers) - min(answers)) / max(abs(v) for v in answers)


# Rows whose ratio is of times under SHORT_SECONDS take SHORT_REPEATS rounds at least: a whole
# process's time of a fraction of a second varies by 10 % from run to run, as much as the goal.
SHORT_SECONDS, SHORT_REPEATS = 1.0, 7


def short(best):
    """Whether auto and the faster forced method of a row both took under SHORT_SECONDS at
    their best so far."""
    forced = [best[m]["wall"] for m in ("direct", "iterative") if "wall" in best.get(m, {})]
    return "wall" in best.get("auto", {}) and bool(forced) and \
        max(best["auto"]["wall"], min(forced)) < SHORT_SECONDS


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--child", help=argparse.SUPPRESS)
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="the small cases only")
    ap.add_argument("--threads", default="1,4", help="worker counts, comma separated")
    ap.add_argument("--cores", default="0-3", help="taskset core list ('' for none)")
    ap.add_argument("--repeats", type=int, default=2)
    ap.add_argument("--cases", default="", help="case names (a prefix each), comma separated")
    ap.add_argument("--direct-max-gb", type=float, default=6.0)
    ap.add_argument("--direct-mb", type=float, default=None,
                    help="a direct_mb for the automatic choice (default: none given, so time and free memory decide)")
    args = ap.parse_args()
    if args.child:
        return child(json.loads(args.child))
    build = os.path.abspath(args.build)
    cases = list(CASES)
    if args.cases:
        wanted = args.cases.split(",")
        cases = [c for c in cases if any(c[0].startswith(w) for w in wanted)]
    if args.quick:
        shed = [name for name, _ in cases if name not in QUICK]
        cases = [c for c in cases if c[0] in QUICK]
        if shed:
            _skip.left_out("the cases " + ", ".join(shed))
    counts = [int(t) for t in args.threads.split(",")]
    print(f"automatic choice against both methods, cores {args.cores or 'any'}, load {os.getloadavg()[0]:.1f}")
    print(f"{'case':<18} {'unknowns':>9} {'thr':>3} {'auto s':>7} {'chose':>9} {'why':>9} {'direct s':>8} "
          f"{'iter s':>7} {'its':>4} {'flops/nz':>9} {'guess s':>7} {'guess/auto':>10} {'auto/best':>9}  goal <= 1.1")
    failed = False
    with tempfile.TemporaryDirectory() as tmp:
        for name, case in cases:
            msh = plate_hole_mesh(build, case["plate_hole"], tmp) if "plate_hole" in case else None
            first = {}  # method: (threads, answer) of its first count: the same bits on every count
            for t in counts:
                best, walls, answers, partial = {}, {}, {}, {}
                methods = ("auto", "direct", "iterative")
                rep = 0
                while rep < args.repeats or (rep < SHORT_REPEATS and short(best)):
                    # each method in turn runs first: no method always follows the same one
                    for method in methods[rep % 3:] + methods[:rep % 3]:
                        if best.get(method, {}).get("skip"):
                            continue
                        rec = solve(build, case, msh, method, t, args.cores, args.direct_max_gb,
                                    args.direct_mb if method == "auto" else None)
                        if "error" in rec:
                            # only the library's refusal skips a forced direct solve; any other
                            # error (or an auto or iterative run's) fails the row, and so does a
                            # refusal after runs that solved (their median is not of every run)
                            if method in walls:
                                partial[method] = len(walls[method])
                            best[method] = {"skip": True, "error": rec["error"],
                                            "refused": method == "direct" and rec.get("memory", False)}
                            continue
                        walls.setdefault(method, []).append(rec["wall"])
                        answers.setdefault(method, set()).add(rec["answer"])
                        if method not in best or rec["wall"] < best[method]["wall"]:
                            best[method] = rec
                    rep += 1
                # each method is judged by the median of its runs: a lucky fastest run of one
                # code is no answer to the other's
                for method, rec in best.items():
                    if "wall" in rec:
                        rec["wall"] = statistics.median(walls[method])
                for method, seen in answers.items():
                    if len(seen) > 1:  # the median time is of runs that must share one answer
                        print(f"{name:<18} {t:>3} {method}: NOT the same answer in every run "
                              f"({', '.join(f'{v!r}' for v in sorted(seen))})")
                        failed = True
                if partial:
                    for method, ran in partial.items():
                        print(f"{name:<18} {t:>3} {method}: NOT every run solved ({ran} did, then "
                              f"{best[method]['error'][-120:]}): no ratio")
                    failed = True
                    continue
                a, d, i = best.get("auto", {}), best.get("direct", {}), best.get("iterative", {})
                for method, rec in (("auto", a), ("direct", d), ("iterative", i)):
                    if "answer" not in rec or not math.isfinite(rec["answer"]):
                        continue  # no answer: the row says so below
                    t0, v0 = first.setdefault(method, (t, rec["answer"]))
                    if rec["answer"] != v0:
                        print(f"{name:<18} {t:>3} {method}: NOT the answer of {t0} thread(s) "
                              f"({rec['answer']!r} against {v0!r})")
                        failed = True
                if "wall" not in a or "wall" not in i or ("wall" not in d and not d.get("refused")):
                    print(f"{name:<18} {t:>3} failed: "
                          f"{a.get('error') or i.get('error') or 'direct: ' + d.get('error', '')}")
                    failed = True
                    continue
                why = ("budget" if "more than direct_mb allows" in a["reason"] else
                       "memory" if "memory" in a["reason"] else
                       "crossover" if "crossover" in a["reason"] else
                       "ordering" if "ordering alone" in a["reason"] else "-")
                answers = [r["answer"] for r in (a, d, i) if "answer" in r]
                spread = apart(answers)
                if not spread <= AGREE:
                    how = (f"differ by {spread:.1e}" if math.isfinite(spread) else
                           "are not all an answer (a value that is not a number, or every one 0)")
                    print(f"{name:<18} {a['unknowns']:>9} {t:>3} the answers {how} "
                          f"(auto, direct, iterative: {', '.join(f'{v:.9e}' for v in answers)}): no ratio")
                    failed = True
                    continue
                fastest = min(i["wall"], d["wall"]) if "wall" in d else i["wall"]
                ratio = a["wall"] / fastest
                failed = failed or ratio > 1.1
                dtext = f"{d['wall']:>8.2f}" if "wall" in d else f"{'skipped':>8}"
                guess = a.get("factor guess", a.get("grid factor count", 0.0))
                # the factorisation's flops per stored entry of A (guessed, '~', where no factor ran)
                if "flops" in d and "nonzeros" in d:
                    per = f"{d['flops'] / d['nonzeros']:>9.0f}"
                elif "guessed flops" in a and "nonzeros" in a:
                    per = f"~{a['guessed flops'] / a['nonzeros']:>8.0f}"
                else:
                    per = f"{'-':>9}"
                print(f"{name:<18} {a['unknowns']:>9} {t:>3} {a['wall']:>7.2f} {a['solver']:>9} {why:>9} {dtext} "
                      f"{i['wall']:>7.2f} {i['iterations']:>4} {per} {guess:>7.3f} {guess / a['wall']:>10.3f} "
                      f"{ratio:>9.2f}  "
                      f"{'met' if ratio <= 1.1 else 'NOT met'}", flush=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
