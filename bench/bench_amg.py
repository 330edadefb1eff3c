"""The multigrid through the API against BoomerAMG on the same systems, the
default solve() beside the forced methods, the default element's assembly
rate, and the crossover of the automatic direct/iterative choice.

Usage: /usr/bin/python3 bench/bench_amg.py [--build DIR] [--quick]
       [--threads 1,4] [--cores 11-14] [--repeat 2] [--problem NAME ...]
       [--size N ...] [--no-direct]

Problems, each at about 40k, 300k and 1M unknowns (--quick: 10k and 40k):
- elasticity: the hex8 cantilever (cells of edge 1/NY, length NX/NY,
  clamped at x = 0, a downward load of total 1 shared equally by the nodes
  of the far end, E 210000, nu 0.3) with the default element (incompatible
  modes);
- poisson: heat conduction in the unit cube of N^3 hex8 cells, T = 0 on
  x = 0, a uniform source of 1.
Ours runs through the Python API (`Elasticity(...).solve()`,
`Conduction(...).solve()`) in its own process per run: method "iterative"
(the smoothed-aggregation multigrid, PCG to 1e-8) and the automatic choice
(method "auto", to the same tolerance, with its time over the forced
multigrid's: goal <= 1.1, a "!" after a missed one). Columns:
iterations, the multigrid time from the assembled matrix (the library's
"linear solve" line: set-up and PCG), the whole
solve() call, the process's peak memory, and for elasticity the assembly
rate per thread (the library's "assembly" line: cells / s / threads; goal
>= 150k for elasticity; a run without that line misses it). BoomerAMG
(bench/anchors/boomeramg_pcg.c, built here with mpicc from Debian's
libhypre-dev) solves the same matrix, written by the drivers
`elasticity --element default --mtx` and `conduction`, on as many MPI ranks
as our threads (one OpenMP thread each, as every run must print, else it has no
time): for elasticity systems AMG with 3
functions, nodal coarsening 4, nodal diagonal 1, HMIS, ext+i, strength
0.5, and in a second line its defaults (scalar AMG); for Poisson its defaults;
PCG to 1e-8 (for elasticity the goal is against the faster of its two runs
that reach our answer); its time from its assembled matrix and vectors
to the answer (as ours from the assembled matrix: set-up and solve) and the sum of its ranks' peak memory. Every run is pinned
(taskset) to the first T of --cores for T threads; ours and BoomerAMG's
runs alternate --repeat times and the best of each is kept. Ratios are ours
over BoomerAMG's: time (goal <= 0.5 for elasticity against the systems AMG,
<= 0.4 for Poisson from 1M unknowns on 4 threads or more, <= 1.0 for the
other Poisson rows; TIME_GOALS) and peak memory (goal <= 1.0), each
printed only where the two answers agree: the largest |u| (or |T|) of both, and
every dof of the two fields (ours saved by the child, BoomerAMG's x written by the
anchor) over BoomerAMG's largest, within --agree (default 1e-5, relative; a value
that is not a number, or 0, is no answer); answers that differ miss the goals, and
so does a multigrid answer (its field) that is not bit for bit that of the first
thread count, or of another run of the same call (a run of ours that failed beside
others misses them too). The second
line of each row times the user's call with nothing set (`solve()` at the
library's own method and tolerance) and, for elasticity, gives the multigrid's
time over BoomerAMG's at its defaults. The
Poisson multigrid's speed-up from 1 to 4 threads (goal >= 3), its
assembly's (the "assembly" line, pattern included; goal >= 3) and the whole
solve() call's time over BoomerAMG's set-up and solve at each thread count
(goal <= 1) close the table, beside the machine's memory bandwidth on the
same cores at both thread counts (a STREAM triad of the driver
`linalg_bench`, run before each of ours, best kept): the multigrid's loops
stream the operator, so their speed-up cannot exceed that ratio by much. No ratio is printed against a BoomerAMG run slower on more ranks
than on fewer (the machine was busy; where --threads holds no count below a row's, BoomerAMG runs
once on one rank for it). Without the library the anchor is reported missing.
A goal against BoomerAMG that could not be checked (no anchor, a failed or slower run,
answers that differ) counts as missed.

Then (unless --no-direct) the direct and the iterative solve of cantilevers
of plain hex8 (about 6k, 15k, 25k and 40k unknowns, and 300k and 1M when
the factor fits in --direct-max-gb; --quick: 6k and 15k), through the
driver `elasticity`, give the crossover of the automatic choice: the
factorisation's flops per stored entry of K at which both take the same
time, interpolated in log-log, printed next to the library's constant
(tuning::kIterativeFlopsPerEntry).
"""

import argparse
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

import _skip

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


def boomeramg(exe, path, ranks, cores, block=3):
    """BoomerAMG on `ranks` MPI ranks pinned to `cores` (one OpenMP thread each); its answer x
    in the record's "field" (None where it wrote none)."""
    # Idle ranks yield their core: busy-polling ranks on shared cores starve each other.
    env = dict(os.environ, OMP_NUM_THREADS="1", OMPI_ALLOW_RUN_AS_ROOT="1", OMPI_ALLOW_RUN_AS_ROOT_CONFIRM="1",
               OMPI_MCA_rmaps_base_oversubscribe="1", OMPI_MCA_mpi_yield_when_idle="1")
    with tempfile.TemporaryDirectory() as folder:
        x = os.path.join(folder, "x.bin")
        out, err, wall, rc = run(["taskset", "-c", cores, "mpirun", "-x", "OMP_NUM_THREADS", "--bind-to", "none",
                                  "-np", str(ranks), exe, path, str(block), "1e-8", x], env=env)
        field = np.fromfile(x) if os.path.exists(x) else None
    rec = keyvals(out)
    rec["field"] = field
    if rc != 0 or "iterations" not in rec:
        rec["error"] = err.strip()[-300:]
    elif rec.get("ranks") != str(ranks) or rec.get("rank_threads") != "1":
        # an mpirun of another MPI starts lone copies of the whole solve; OpenMP threads of its
        # own beside the ranks: not the row's threads
        rec["error"] = (f"BoomerAMG ran on {rec.get('ranks', 'an unsaid number of')} rank(s) of "
                        f"{rec.get('rank_threads', 'unsaid')} thread(s), not the row's {ranks} of one: "
                        "no ratio at unequal threads")
    elif not float(rec.get("residual", "inf")) <= 1e-8:
        # PCG stopped at its iteration limit: no time of an unfinished solve
        rec["error"] = (f"PCG stopped after {rec['iterations']} iterations at a relative residual of "
                        f"{rec.get('residual', '?')}, short of 1e-8")
    return rec


def faster_way(tuned, plain, mine, agree):
    """BoomerAMG's record on its fastest way to our answer (our record ``mine``, within
    ``agree``: `answers_agree`): the ``tuned`` run, or the run at its defaults ``plain`` (None:
    not run) where that answered ours and was faster, marked with its "way"."""
    if (plain is not None and "error" not in tuned and "error" not in plain
            and float(plain["total_s"]) < float(tuned["total_s"])
            and answers_agree(mine, plain, agree)):
        return dict(plain, way="its defaults")
    return tuned


def same_answer(ours, theirs, agree):
    """Whether two largest |u| (or |T|) agree within ``agree`` of BoomerAMG's ``theirs``; a value
    that is not a finite number, or 0 (a system without its load), is no answer."""
    a, b = float(ours), float(theirs)
    return math.isfinite(a) and math.isfinite(b) and b != 0.0 and abs(a - b) <= agree * abs(b)


def field_apart(mine, theirs):
    """The largest difference of two answers (every dof) over the largest |value| of
    ``theirs``; inf where either is missing, their sizes differ, a value is not finite, or
    ``theirs`` is nothing but zeros."""
    if mine is None or theirs is None:
        return math.inf
    a, b = np.ravel(np.asarray(mine, dtype=float)), np.ravel(np.asarray(theirs, dtype=float))
    if a.shape != b.shape or not b.size or not (np.isfinite(a).all() and np.isfinite(b).all()):
        return math.inf
    scale = np.abs(b).max()
    return float(np.abs(a - b).max() / scale) if scale > 0.0 else math.inf


def answers_agree(mine, theirs, agree):
    """Whether the records of our run and BoomerAMG's hold one answer: their largest |u| (or
    |T|) within ``agree`` (`same_answer`) and, where either record holds its field, every
    dof of the two fields within ``agree`` of BoomerAMG's largest (`field_apart`)."""
    if not same_answer(mine["max_u"], theirs["max_u"], agree):
        return False
    if "field" in mine or "field" in theirs:
        return field_apart(mine.get("field"), theirs.get("field")) <= agree
    return True


def ratio(a, b):
    try:
        return float(a) / float(b)
    except (TypeError, ValueError, ZeroDivisionError):
        return math.nan


MISSED = []  # every missed goal of the run: the bench then exits non-zero

#: The multigrid's time over BoomerAMG's on the same system at equal threads: elasticity
#: (against its systems AMG) on every row; Poisson from TIME_GOAL_POISSON_ROWS unknowns on
#: TIME_GOAL_POISSON_THREADS threads or more, else the plain goal.
TIME_GOALS = {"elasticity": 0.5, "poisson": 0.4}
TIME_GOAL_POISSON_ROWS, TIME_GOAL_POISSON_THREADS = 1_000_000, 4


def time_goal(problem, unknowns, threads):
    """The goal of the row's time ratio."""
    if problem == "poisson" and (unknowns < TIME_GOAL_POISSON_ROWS or threads < TIME_GOAL_POISSON_THREADS):
        return 1.0
    return TIME_GOALS[problem]


def verdict(value, goal):
    if value <= goal:
        return "ok"
    MISSED.append(value)
    return "MISSED"


def crossover(points):
    """flops per entry where t_direct / t_iterative passes 1, log-log interpolated."""
    pts = sorted((p for p in points if p[1] > 0 and p[2] > 0), key=lambda p: p[0])
    for (x0, d0, i0), (x1, d1, i1) in zip(pts, pts[1:]):
        r0, r1 = math.log(d0 / i0), math.log(d1 / i1)
        if r0 <= 0.0 <= r1 and r1 != r0:
            t = -r0 / (r1 - r0)
            return math.exp(math.log(x0) + t * (math.log(x1) - math.log(x0)))
    return None



# One solve through the API in a fresh process: prints a JSON record.
CHILD = r"""
import json, resource, sys, time
import numpy as np
from qorvane import Conduction, Elasticity, Mesh
problem, size, method, field_file = sys.argv[1], [int(v) for v in sys.argv[2].split("x")], sys.argv[3], sys.argv[4]
if problem == "elasticity":
    nx, ny, nz = size
    h = 1.0 / ny
    mesh = Mesh.cuboid(nx * h, 1.0, nz * h, nx, ny, nz)
    model = Elasticity(mesh, 210000.0, 0.3).clamp("left")
    # the load of the system the driver writes for BoomerAMG: equal shares on the far end's nodes
    end = [int(i) for i, x in enumerate(mesh.nodes[:, 0]) if x == nx * h]
    for node in end:
        model.point_load(node, (0.0, 0.0, -1.0 / len(end)))
else:
    (n,) = size
    mesh = Mesh.cuboid(1.0, 1.0, 1.0, n, n, n)
    model = Conduction(mesh, 1.0).fix("left", 0.0).source(1.0)
if method != "default":  # "default": the user's call, nothing set
    model.solver(method=method, rtol=1e-8)
t0 = time.monotonic()
r = model.solve()
wall = time.monotonic() - t0
field = r.u if problem == "elasticity" else r.t
np.save(field_file, np.ravel(np.asarray(field, dtype=float)))  # node-major, as the written system's dofs
print(json.dumps({"solve_s": wall, "iterations": r.iterations, "solver": r.solver,
                  "max_u": float(abs(field).max()),
                  "peak_mb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0,
                  "cells": len(mesh.cells) if hasattr(mesh, "cells") else 0}))
"""

SIZES = {
    "elasticity": {"quick": [(40, 6, 6), (80, 12, 12)], "full": [(80, 12, 12), (160, 24, 24), (240, 36, 36)]},
    "poisson": {"quick": [(21,), (34,)], "full": [(34,), (67,), (100,)]},
}


def cores_for(cores, threads):
    return ",".join(str(c) for c in cores[:threads])


def parse_cores(text):
    out = []
    for part in text.split(","):
        lo, _, hi = part.partition("-")
        out.extend(range(int(lo), int(hi or lo) + 1))
    return out


def ours_api(problem, size, method, threads, cores, pythonpath):
    """One solve through the API in a process of its own: its record, its field (every dof,
    node-major) in "field"."""
    env = dict(os.environ, QORVANE_TIMING="", QORVANE_THREADS=str(threads), PYTHONPATH=pythonpath,
               OMP_NUM_THREADS="1")
    with tempfile.TemporaryDirectory() as folder:
        field = os.path.join(folder, "field.npy")
        cmd = ["taskset", "-c", cores_for(cores, threads), sys.executable, "-c", CHILD, problem,
               "x".join(map(str, size)), method, field]
        out, err, _, rc = run(cmd, env=env)
        if rc != 0:
            return {"error": err.strip()[-300:]}
        rec = json.loads(out.strip().splitlines()[-1])
        rec["field"] = np.load(field)
    for line in err.splitlines():
        m = TIMING.match(line)
        if m:
            name = m.group(1)
            rec[name.split(" (")[0]] = float(m.group(2))
            c = re.match(r"assembly \((\d+) cells", name)
            if c:
                rec["cells"] = int(c.group(1))
    return rec


def write_system(build, problem, size, path):
    if problem == "elasticity":
        cmd = [os.path.join(build, "bench", "elasticity"), *map(str, size), "iterative", "--element", "default",
               "--mtx", path]
    else:
        cmd = [os.path.join(build, "bench", "conduction"), str(size[0]), path]
    _, err, _, rc = run(cmd)
    return "" if rc == 0 else err.strip()[-300:] or "the system writer failed"


def one_answer(runs, what):
    """Why the runs of one of our calls in a row do not stand (a run that failed beside others
    that answered, runs whose largest |u| differ, or fields not the same bits), or "" where
    every run gave one answer."""
    failed = [r for r in runs if "error" in r]
    if failed and len(failed) < len(runs):
        return f"{len(failed)} of {len(runs)} {what} runs failed ({failed[0]['error'][-120:]})"
    answered = [r for r in runs if "error" not in r]
    answers = {r["max_u"] for r in answered}
    if len(answers) > 1:
        return f"the {what} runs gave {len(answers)} different largest |u|"
    if not all(same_bits(answered[0], r) for r in answered[1:]):
        return f"the {what} runs gave fields that are not the same bits"
    return ""


def same_bits(a, b):
    """Whether two of our records hold the same answer bit for bit: their largest |u| and,
    where either holds its field, the fields."""
    if a["max_u"] != b["max_u"]:
        return False
    if "field" in a or "field" in b:
        fa, fb = a.get("field"), b.get("field")
        return fa is not None and fb is not None and np.array_equal(fa, fb)
    return True


def best(runs, key):
    ok = [r for r in runs if "error" not in r]
    return min(ok, key=lambda r: r[key]) if ok else runs[-1]


def api_table(args, tool):
    cores = parse_cores(args.cores)
    threads = [int(t) for t in args.threads.split(",")]
    if max(threads) > len(cores):
        print(f"--cores {args.cores} has fewer cores than {max(threads)} threads: no table, goals NOT checked")
        MISSED.append("no table")
        return
    print(f"load average {os.getloadavg()[0]:.1f}; cores {args.cores}; best of {args.repeat} alternated runs")
    if args.quick and not args.size:
        _skip.left_out(f"the Poisson row of {TIME_GOAL_POISSON_ROWS:,} unknowns (its goal of "
                       f"{TIME_GOALS['poisson']} against BoomerAMG)")
    print(f"{'problem':>10} {'unknowns':>9} {'thr':>3} | {'its':>4} {'mg s':>7} {'solve s':>8} {'MB':>6} "
          f"{'asm k/s/t':>9} | {'auto':>9} {'auto s':>7} {'/iter':>5} | {'BAMG its':>8} {'s':>7} {'MB':>6} | "
          f"{'time x':>6} {'mem x':>6}")
    problems = args.problem or ["elasticity", "poisson"]
    for problem in problems:
        sizes = SIZES[problem]["quick" if args.quick else "full"]
        if args.size:
            sizes = [tuple(int(v) for v in s.split("x")) for s in args.size]
        for size in sizes:
            mg_time, anchor_time, asm_time, solve_time, bandwidth = {}, {}, {}, {}, {}
            first = None  # (threads, record) of the multigrid's first count: the same bits on each
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "k.csr")
                failed = write_system(args.build, problem, size, path) if tool is not None else "no anchor"
                for t in threads:
                    mine, auto, anchor, plain, anchor_plain = [], [], [], [], []
                    for _ in range(args.repeat):
                        if problem == "poisson":
                            gbs = triad_gbs(args.build, t, cores)
                            if gbs is not None:
                                bandwidth[t] = max(bandwidth.get(t, 0.0), gbs)
                        mine.append(ours_api(problem, size, "iterative", t, cores, args.pythonpath))
                        if not failed:
                            anchor.append(boomeramg(tool, path, t, cores_for(cores, t),
                                                    3 if problem == "elasticity" else 1))
                            if problem == "elasticity":  # BoomerAMG's own defaults too
                                anchor_plain.append(boomeramg(tool, path, t, cores_for(cores, t), 1))
                        auto.append(ours_api(problem, size, "auto", t, cores, args.pythonpath))
                        plain.append(ours_api(problem, size, "default", t, cores, args.pythonpath))
                    rec, a, d = best(mine, "solve_s"), best(auto, "solve_s"), best(plain, "solve_s")
                    if "error" in rec:
                        print(f"{problem:>10} {size}: {rec['error']}")
                        MISSED.append(f"{problem} {size}: the multigrid's run failed")
                        continue
                    n = rec.get("unknowns") or unknowns(problem, size)
                    # the fastest run is kept: every other run of the same call must have answered it
                    for what, runs in (("multigrid", mine), ("automatic choice", auto), ("default call", plain)):
                        why = one_answer(runs, what)
                        if why:
                            print(f"{problem:>10} {n:>9} {t:>3}   NOT one answer in every run: {why}")
                            MISSED.append(f"{problem} {n} on {t} threads: {why}")
                    mg = rec.get("linear solve", math.nan)
                    mg_time[t] = mg
                    first = first or (t, rec)
                    if not same_bits(rec, first[1]):
                        MISSED.append(f"{problem} {n}: another answer on {t} threads")
                        print(f"{problem:>10} {n:>9} {t:>3}   NOT the answer of {first[0]} thread(s) bit for bit: "
                              f"largest |u| {rec['max_u']!r} against {first[1]['max_u']!r}")
                    if rec.get("assembly"):
                        asm_time[t] = rec["assembly"]
                    asm = rec["cells"] / rec["assembly"] / t / 1e3 if rec.get("assembly") else math.nan
                    line = (f"{problem:>10} {n:>9} {t:>3} | {rec['iterations']:>4} {mg:>7.3f} {rec['solve_s']:>8.3f} "
                            f"{rec['peak_mb']:>6.0f} {asm:>9.0f} |")
                    # the automatic choice over the forced multigrid (goal <= 1.1 where the multigrid is the
                    # faster: the ratio is below 1 wherever the choice is)
                    if "error" in a:
                        line += " auto failed |"
                        MISSED.append(f"{problem} {n}: the automatic choice failed on {t} threads")
                    else:
                        auto_x = ratio(a['solve_s'], rec['solve_s'])
                        line += (f" {a['solver']:>9} {a['solve_s']:>7.3f} {auto_x:>5.2f}"
                                 f"{'' if verdict(auto_x, 1.1) == 'ok' else '!'} |")
                    if failed:
                        line += f" BoomerAMG: {failed} (goals NOT checked)"
                        MISSED.append(f"{problem} {n}: no BoomerAMG run")
                    else:
                        h = faster_way(best(anchor, "total_s"),
                                       best(anchor_plain, "total_s") if anchor_plain else None,
                                       rec, args.agree)
                        if "error" not in h:
                            anchor_time[t] = float(h["total_s"])
                            if t != 1 and not any(u < t for u in anchor_time):
                                # no count below t in --threads: BoomerAMG once on one rank (its
                                # faster way there), against which no slower run on t ranks is timed
                                block = 3 if problem == "elasticity" else 1
                                one = faster_way(boomeramg(tool, path, 1, cores_for(cores, 1), block),
                                                 boomeramg(tool, path, 1, cores_for(cores, 1), 1)
                                                 if problem == "elasticity" else None, rec, args.agree)
                                if "error" not in one:
                                    anchor_time[1] = float(one["total_s"])
                        slower = [u for u in anchor_time if u < t and anchor_time[u] < anchor_time.get(t, 0.0)]
                        if "error" in h:
                            line += f" BoomerAMG failed: {h['error']} (goals NOT checked)"
                            MISSED.append(f"{problem} {n}: BoomerAMG failed on {t} ranks")
                        elif slower:
                            line += (f" {h['iterations']:>8} {float(h['total_s']):>7.3f} {float(h['peak_mb']):>6.0f} |"
                                     f" no ratio: BoomerAMG ran slower on {t} ranks than on {min(slower)}"
                                     " (a loaded machine; goals NOT checked)")
                            MISSED.append(f"{problem} {n}: BoomerAMG slower on {t} ranks, no ratio")
                        elif not answers_agree(rec, h, args.agree):
                            MISSED.append(f"{problem} {n}: answers differ")
                            line += (f" {h['iterations']:>8} {float(h['total_s']):>7.3f} {float(h['peak_mb']):>6.0f} |"
                                     f" no ratio: the answers differ (largest |u| ours {rec['max_u']:.9e}, BoomerAMG "
                                     f"{float(h['max_u']):.9e}; fields apart "
                                     f"{field_apart(rec.get('field'), h.get('field')):.1e}) [MISSED]")
                        else:
                            solve_time[t] = (rec["solve_s"], float(h["total_s"]))
                            time_x = ratio(mg, h["total_s"])
                            mem_x = ratio(rec["peak_mb"], h["peak_mb"])
                            goal = time_goal(problem, int(n), t)
                            line += (f" {h['iterations']:>8} {float(h['total_s']):>7.3f} {float(h['peak_mb']):>6.0f} |"
                                     f" {time_x:>6.2f} {mem_x:>6.2f}  [time <= {goal}: {verdict(time_x, goal)} /"
                                     f" {verdict(mem_x, 1.0)}]"
                                     + (f" (BoomerAMG at {h['way']}, its faster way)" if "way" in h else ""))
                    if problem == "elasticity":
                        # a run without the library's assembly line (or one printed as 0.000 s) has
                        # no rate: its goal is not met
                        line += (f" [assembly {verdict(150.0 - asm, 0.0)}]" if math.isfinite(asm) else
                                 " [assembly rate: no timing line, goal NOT checked]")
                        if not math.isfinite(asm):
                            MISSED.append(f"{problem} {n} on {t} threads: assembly rate not checked")
                    print(line, flush=True)
                    # the user's call, nothing set (the library's own tolerance), and for elasticity
                    # BoomerAMG at its own defaults (scalar AMG) to the same PCG tolerance as above
                    line = (f"{'':>10} {'':>9} {t:>3}   default call: {d['solve_s']:.3f} s, {d['solver']}, "
                            f"{d['iterations']} iterations" if "error" not in d else
                            f"{'':>10} {'':>9} {t:>3}   default call failed: {d['error']}")
                    if anchor_plain:
                        h = best(anchor_plain, "total_s")
                        same = "error" not in h and answers_agree(rec, h, args.agree)
                        line += (f"; BoomerAMG at its defaults failed: {h['error']}" if "error" in h else
                                 f"; BoomerAMG at its defaults {h['iterations']} iterations, "
                                 f"{float(h['total_s']):.3f} s, " +
                                 (f"time x {ratio(mg, h['total_s']):.2f}" if same else
                                  f"largest |u| {float(h['max_u']):.9e}, not ours: no ratio"))
                    print(line, flush=True)
            if problem == "poisson" and not (1 in mg_time and 4 in mg_time):
                MISSED.append(f"poisson {size}: speed-ups 1 -> 4 threads not checked")
                print(f"{'':>10} poisson speed-ups 1 -> 4 threads: no runs on 1 and 4 threads (--threads), "
                      "goals NOT checked")
            if problem == "poisson" and 1 in mg_time and 4 in mg_time:
                s = mg_time[1] / mg_time[4]
                print(f"{'':>10} poisson multigrid speed-up 1 -> 4 threads: {s:.2f} (goal >= 3) [{verdict(3.0 - s, 0.0)}]")
            if problem == "poisson" and 1 in asm_time and 4 in asm_time:
                s = asm_time[1] / asm_time[4]
                print(f"{'':>10} poisson assembly {asm_time[1]:.3f} s on 1 thread, {asm_time[4]:.3f} s on 4: "
                      f"speed-up {s:.2f} (goal >= 3) [{verdict(3.0 - s, 0.0)}]")
            elif problem == "poisson" and 1 in mg_time and 4 in mg_time:
                # runs on both counts, and one without the library's assembly line
                MISSED.append(f"poisson {size}: assembly speed-up 1 -> 4 threads not checked")
                print(f"{'':>10} poisson assembly speed-up 1 -> 4 threads: no assembly timing line on "
                      f"{' and '.join(str(t) for t in (1, 4) if t not in asm_time)} thread(s), goal NOT checked")
            if problem == "poisson" and 1 in bandwidth and 4 in bandwidth:
                print(f"{'':>10} memory bandwidth of these cores in this run (triad): {bandwidth[1]:.1f} GB/s on "
                      f"1 thread, {bandwidth[4]:.1f} on 4: {bandwidth[4] / bandwidth[1]:.2f}x")
            if problem == "poisson":
                for t in threads:
                    if t not in solve_time and t in mg_time:
                        MISSED.append(f"poisson {size}: whole solve() against BoomerAMG on {t} threads not checked")
                        print(f"{'':>10} poisson whole solve() on {t} threads: no BoomerAMG time of the same "
                              "answer, goal NOT checked")
                for t, (ours, theirs) in sorted(solve_time.items()):
                    x = ratio(ours, theirs)
                    print(f"{'':>10} poisson whole solve() on {t} threads {ours:.3f} s, BoomerAMG's set-up and solve "
                          f"{theirs:.3f} s: {x:.2f}x (goal <= 1) [{verdict(x, 1.0)}]")


def triad_gbs(build, threads, cores):
    """The triad's bandwidth in GB/s on the first `threads` of `cores`, or None without the driver."""
    exe = os.path.join(build, "bench", "linalg_bench")
    if not os.path.exists(exe):
        return None
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    out, _, _, rc = run(["taskset", "-c", cores_for(cores, threads), exe, "spmv", "20", "3", "20000000"], env=env)
    if rc != 0:
        return None
    rec = {k: v for k, _, v in (line.partition(" ") for line in out.splitlines())}
    return float(rec["triad_bytes"]) / float(rec["triad_seconds"]) / 1e9


def unknowns(problem, size):
    if problem == "elasticity":
        nx, ny, nz = size
        return nx * (ny + 1) * (nz + 1) * 3
    (n,) = size
    return n * (n + 1) * (n + 1)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--pythonpath", default=os.path.join(HERE, ".."),
                    help="where the child processes import qorvane from (default: this tree)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--threads", default="1,4", help="our worker counts, each with as many BoomerAMG ranks")
    ap.add_argument("--cores", default="11-14", help="the cores runs are pinned to (the first T for T threads)")
    ap.add_argument("--repeat", type=int, default=2, help="alternated runs of each code; the best is kept")
    ap.add_argument("--problem", action="append", choices=sorted(SIZES), default=[])
    ap.add_argument("--size", action="append", default=[],
                    help="NXxNYxNZ for elasticity, N for poisson (repeatable; with one --problem)")
    ap.add_argument("--no-direct", action="store_true", help="skip the direct solves (no crossover)")
    ap.add_argument("--direct-max-gb", type=float, default=3.0)
    ap.add_argument("--agree", type=float, default=1e-5,
                    help="the largest relative difference of both codes' largest |u| that agree")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "elasticity")
    if not os.path.exists(exe):
        print(f"missing {exe}: build with -DQOR_BENCH=ON")
        return 1
    if args.size and len(args.problem) != 1:
        print("--size needs exactly one --problem")
        return 1
    tool, missing = hypre_tool(args.build)
    if tool is None:
        print(f"BoomerAMG anchor missing: {missing}")
    api_table(args, tool)

    if args.no_direct:
        return 1 if MISSED else 0
    threads = int(args.threads.split(",")[-1])
    print(f"\ncrossover of the automatic choice, plain hex8 through the driver, {threads} threads (unpinned)")
    print(f"\n{'unknowns':>9} {'nnz':>10} {'flops/nnz':>10} {'direct s':>9} {'iterative s':>11} {'direct/iter':>11}")
    points = []
    small = [(40, 6, 6), (60, 8, 8)] if args.quick else [(40, 6, 6), (60, 8, 8), (70, 10, 10), (80, 12, 12),
                                                          (160, 24, 24), (240, 36, 36)]
    rows = [(s, ours(exe, s, "iterative", threads, ["--rtol", "1e-8"])) for s in small]
    for size, rec in sorted(rows, key=lambda sr: int(sr[1].get("unknowns", 0))):
        if "error" in rec:
            continue
        ana = ours(exe, size, "analyse", threads)
        entries, flops, nnz = int(ana["factor_entries"]), float(ana["flops"]), int(ana["nnz"])
        if entries * 8 > args.direct_max_gb * 1e9:
            print(f"{rec['unknowns']:>9} direct skipped: the factor would take {entries * 8 / 1e9:.1f} GB")
            continue
        d = ours(exe, size, "direct", threads)
        if "error" in d:
            print(f"{rec['unknowns']:>9} direct failed: {d['error']}")
            continue
        t_direct = d["linear solve"]  # ordering, factorisation and refinement
        # the iterative solve to the library's default tolerance
        it = ours(exe, size, "iterative", threads)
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
    return 1 if MISSED else 0


if __name__ == "__main__":
    sys.exit(main())
