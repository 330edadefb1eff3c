"""Default iterative solve of the hex8 cantilever (smoothed-aggregation
multigrid) against BoomerAMG on the same matrices, and the crossover of the
automatic direct/iterative choice.

Usage: /usr/bin/python3 bench/bench_amg.py [--build DIR] [--quick]
       [--threads N] [--ranks 8] [--size NXxNYxNZ ...] [--no-direct]

For each size (about 40k, 300k and 1M unknowns; --quick: 10k and 40k) the
driver `elasticity` solves the clamped cantilever with method "iterative" and
the default preconditioner to a relative residual of 1e-8: PCG iterations,
multigrid set-up and linear solve time (the library's timing lines) and peak
memory. When Debian's libhypre-dev and mpicc are installed, the driver writes
the same system (`--mtx`) and bench/anchors/boomeramg_pcg.c, built here,
solves it on --ranks MPI ranks (one OpenMP thread each) with BoomerAMG:
HMIS coarsening, ext+i interpolation, strength 0.5, systems AMG with 3
functions and nodal coarsening, PCG to 1e-8 in the 2-norm. Ratios are ours
over BoomerAMG's: iterations (goal <= 1.2), time of the solve from the
assembled matrix (goal <= 1.0) and peak memory (ours: the whole process,
assembly included; BoomerAMG's: the sum over its ranks; goal <= 1.0).
Without the library the anchor is reported missing.

Then the direct and the iterative solve of smaller cantilevers (about 6k,
15k, 25k and 40k unknowns; --quick: 6k and 15k) and of the sizes above (a factor
over --direct-max-gb is skipped) give the crossover of the automatic choice:
the factorisation's flops per stored entry of K at which both take the same
time, interpolated in log-log between the measured sizes, printed next to
the library's constant (tuning::kIterativeFlopsPerEntry).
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

HERE = os.path.dirname(os.path.abspath(__file__))
TIMING = re.compile(r"^\[qorvane\] (.+): (\d+\.\d{3}) s$")
HYPRE_HEADER = "/usr/include/hypre/HYPRE.h"


def run(cmd, env=None):
    t0 = time.monotonic()
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    return proc.stdout, proc.stderr, time.monotonic() - t0, proc.returncode


def keyvals(text):
    rec = {}
    for line in text.splitlines():
        k, sep, v = line.partition("=")
        if sep:
            rec[k.strip()] = v.strip()
    return rec


def ours(exe, size, mode, threads, extra=()):
    env = dict(os.environ, QORVANE_TIMING="")
    if threads:
        env["QORVANE_THREADS"] = str(threads)
    out, err, wall, rc = run([exe, *map(str, size), mode, *extra], env=env)
    rec = keyvals(out)
    rec["wall"] = wall
    for line in err.splitlines():
        m = TIMING.match(line)
        if m:
            rec[m.group(1).split(" (")[0]] = float(m.group(2))
            if m.group(1).startswith("ordering"):
                rec["analysis_text"] = m.group(1)
    if rc != 0:
        rec["error"] = rec.get("error", err.strip()[-300:])
    return rec


def hypre_tool(build):
    """Path of the BoomerAMG driver, built here; None (and why) when it cannot be."""
    mpicc = shutil.which("mpicc")
    if not os.path.exists(HYPRE_HEADER) or mpicc is None or shutil.which("mpirun") is None:
        return None, "libhypre-dev or MPI is not installed (scripts/install-deps --bench)"
    exe = os.path.join(build, "bench", "boomeramg_pcg")
    src = os.path.join(HERE, "anchors", "boomeramg_pcg.c")
    if not os.path.exists(exe) or os.path.getmtime(exe) < os.path.getmtime(src):
        out, err, _, rc = run([mpicc, "-O2", "-I/usr/include/hypre", "-o", exe, src, "-lHYPRE", "-lm"])
        if rc != 0:
            return None, "building the BoomerAMG driver failed: " + err.strip()[-300:]
    return exe, ""


def boomeramg(exe, path, ranks):
    env = dict(os.environ, OMP_NUM_THREADS="1", OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_rmaps_base_oversubscribe="1")
    out, err, wall, rc = run(["mpirun", "-x", "OMP_NUM_THREADS", "--bind-to", "none", "-np", str(ranks), exe, path],
                             env=env)
    rec = keyvals(out)
    if rc != 0 or "iterations" not in rec:
        rec["error"] = err.strip()[-300:]
    return rec


def ratio(a, b):
    try:
        return float(a) / float(b)
    except (TypeError, ValueError, ZeroDivisionError):
        return math.nan


def verdict(value, goal):
    return "ok" if value <= goal else "MISSED"


def crossover(points):
    """flops per entry where t_direct / t_iterative passes 1, log-log interpolated."""
    pts = sorted((p for p in points if p[1] > 0 and p[2] > 0), key=lambda p: p[0])
    for (x0, d0, i0), (x1, d1, i1) in zip(pts, pts[1:]):
        r0, r1 = math.log(d0 / i0), math.log(d1 / i1)
        if r0 <= 0.0 <= r1 and r1 != r0:
            t = -r0 / (r1 - r0)
            return math.exp(math.log(x0) + t * (math.log(x1) - math.log(x0)))
    return None


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", type=int, default=0, help="our worker count (0: the library's default)")
    ap.add_argument("--ranks", type=int, default=8, help="MPI ranks of BoomerAMG")
    ap.add_argument("--size", action="append", default=[], help="cells per direction, as 160x24x24 (repeatable)")
    ap.add_argument("--no-direct", action="store_true", help="skip the direct solves (no crossover)")
    ap.add_argument("--anchor-max", type=int, default=400000,
                    help="largest system (unknowns) given to BoomerAMG as well (its ranks hold it twice)")
    ap.add_argument("--direct-max-gb", type=float, default=3.0)
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "elasticity")
    if not os.path.exists(exe):
        print(f"missing {exe}: build with -DQOR_BENCH=ON")
        return 1
    sizes = [(40, 6, 6), (80, 12, 12)] if args.quick else [(80, 12, 12), (160, 24, 24), (240, 36, 36)]
    if args.size:
        sizes = [tuple(int(v) for v in s.split("x")) for s in args.size]
    tool, missing = hypre_tool(args.build)
    if tool is None:
        print(f"BoomerAMG anchor missing: {missing}")

    print(f"{'unknowns':>9} {'its':>4} {'setup s':>8} {'solve s':>8} {'MB':>6} | {'BAMG its':>8} {'solve s':>8} "
          f"{'MB':>6} | {'its x':>6} {'time x':>6} {'mem x':>6}")
    rows = []
    for size in sizes:
        rec = ours(exe, size, "iterative", args.threads, ["--rtol", "1e-8"])
        if "error" in rec:
            print(f"{size}: {rec['error']}")
            continue
        line = (f"{rec['unknowns']:>9} {rec['iterations']:>4} {rec.get('multigrid set-up', 0.0):>8.3f} "
                f"{rec['linear solve']:>8.3f} {float(rec['peak_mb']):>6.0f} |")
        if tool is not None and int(rec["unknowns"]) > args.anchor_max:
            line += f" BoomerAMG skipped above --anchor-max {args.anchor_max} unknowns"
        elif tool is not None:
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "k.csr")
                ours(exe, size, "iterative", args.threads, ["--mtx", path])
                h = boomeramg(tool, path, args.ranks)
            if "error" in h:
                line += f" BoomerAMG failed: {h['error']}"
            else:
                its_x = ratio(rec["iterations"], h["iterations"])
                time_x = ratio(rec["linear solve"], h["total_s"])
                mem_x = ratio(rec["peak_mb"], h["peak_mb"])
                line += (f" {h['iterations']:>8} {float(h['total_s']):>8.3f} {float(h['peak_mb']):>6.0f} |"
                         f" {its_x:>6.2f} {time_x:>6.2f} {mem_x:>6.2f}"
                         f"  [{verdict(its_x, 1.2)} / {verdict(time_x, 1.0)} / {verdict(mem_x, 1.0)}]")
                diff = abs(float(rec["max_u"]) - float(h["max_u"])) / float(h["max_u"])
                line += f"  max |u| differs by {diff:.1e}"
        print(line, flush=True)
        rows.append((size, rec))
    its = [int(r["iterations"]) for _, r in rows]
    if its:
        print(f"iterations over the sizes: {its} (goal <= 60, not growing)")

    if args.no_direct:
        return 0
    print(f"\n{'unknowns':>9} {'nnz':>10} {'flops/nnz':>10} {'direct s':>9} {'iterative s':>11} {'direct/iter':>11}")
    points = []
    measured = {size for size, _ in rows}
    small = [(40, 6, 6), (60, 8, 8)] if args.quick else [(40, 6, 6), (60, 8, 8), (70, 10, 10), (80, 12, 12)]
    extra = [(s, ours(exe, s, "iterative", args.threads, ["--rtol", "1e-8"])) for s in small if s not in measured]
    for size, rec in sorted(extra + rows, key=lambda sr: int(sr[1].get("unknowns", 0))):
        if "error" in rec:
            continue
        ana = ours(exe, size, "analyse", args.threads)
        entries, flops, nnz = int(ana["factor_entries"]), float(ana["flops"]), int(ana["nnz"])
        if entries * 8 > args.direct_max_gb * 1e9:
            print(f"{rec['unknowns']:>9} direct skipped: the factor would take {entries * 8 / 1e9:.1f} GB")
            continue
        d = ours(exe, size, "direct", args.threads)
        if "error" in d:
            print(f"{rec['unknowns']:>9} direct failed: {d['error']}")
            continue
        t_direct = d["linear solve"]  # ordering, factorisation and refinement
        # the iterative solve to the library's default tolerance
        it = ours(exe, size, "iterative", args.threads)
        t_iter = it["linear solve"]
        points.append((flops / nnz, t_direct, t_iter))
        print(f"{rec['unknowns']:>9} {nnz:>10} {flops / nnz:>10.0f} {t_direct:>9.3f} {t_iter:>11.3f} "
              f"{t_direct / t_iter:>11.2f}")
    cross = crossover(points)
    constant = None
    with open(os.path.join(HERE, "..", "solver", "qor-linalg", "include", "qor_linalg", "tuning.hpp")) as f:
        m = re.search(r"kIterativeFlopsPerEntry = ([0-9.e+]+);", f.read())
        constant = float(m.group(1)) if m else None
    if cross is None:
        print(f"crossover not within the measured sizes; the library uses {constant:.0f} flops per entry")
    else:
        print(f"measured crossover: {cross:.0f} flops per stored entry (library: {constant:.0f}, "
              f"ratio {cross / constant:.2f})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
