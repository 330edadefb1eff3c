"""Sparse Cholesky benchmark: our nested dissection and multifrontal factor
against METIS (factor size, ordering time) and CHOLMOD supernodal (factor
time, peak memory), with the library's default solve beside them.

Usage: /usr/bin/python3 bench/bench_cholesky.py [--build DIR] [--quick]
       [--problems elastic:24,poisson:50] [--mtx FILE ...] [--tet10 0.09,0.045]
       [--threads 1,4] [--cores 0-3] [--repeat 3]

Each problem runs the driver `cholesky` per worker count in processes of
their own, pinned to --cores: ours (QORVANE_THREADS and the worker count,
OpenBLAS held to one thread); CHOLMOD alone (`--cholmod-only`: the matrix
handed over in its own form, upper triangle with 32-bit indices, and ours
freed; its METIS ordering; OMP_NUM_THREADS and OPENBLAS_NUM_THREADS the worker
count and OMP_WAIT_POLICY=PASSIVE, since OpenBLAS's spinning threads made it
30-50 times slower on a loaded machine; every CHOLMOD run must print that its
BLAS took the worker count, which OpenBLAS caps at the processors the run may
use, else the bench stops: no ratio at unequal threads); the references with our
ordering (METIS's fill, CHOLMOD's kernels on our ordering, its exact count of L, which
must equal ours); and the default solve (`--default`: the automatic choice of
a static solve on this matrix, which says which solver it took; one that did
not converge prints "no answer" and fails the bench). Ours, CHOLMOD alone
and CHOLMOD at its defaults alternate --repeat times (default 3) in each row,
and the fastest run of each is kept (of CHOLMOD's, the fastest that answered; ours must
give the same residual and factor in every run, else the bench fails). Ratios are ours over the reference, measured in the same
run: entries/METIS the factor size, fl/CHOL our factor's flops over what
CHOLMOD's supernodes compute (its METIS ordering, the zeros of its
amalgamation included, counted as ours), time/CHOL the factor time against CHOLMOD
with its METIS ordering, or at its defaults where that factored faster and
answered (its fastest way; goal <= 0.8 on one thread for elasticity, elastic
46 being about 300k unknowns), cpu/CHOL the same on one thread in CPU seconds
of each process (the time a loaded machine gave to other processes left out),
time/CHOL(ours) against CHOLMOD given our ordering (kernels alone), ord/METIS
our ordering's time against METIS's on one thread (METIS has no other), ordcpu/M
the same on one thread in CPU seconds of one process that runs both orderings, ours first (the goal: at
most 1.0), ord/fac our ordering's time over our factor's (goal <= 0.5 at 4
threads), mem/CHOL each process's peak resident
memory (goal <= 1.0 at 1 and 4 threads), solve/CHOL and block/CHOL one solve
and a solve of 20 right-hand sides against CHOLMOD's. A CHOLMOD run that took
longer on more threads than on fewer gives no time ratio ("slower"): the
machine was too loaded for it. snodes and fund. count our supernodes after
and before amalgamation. Every factor time ratio needs both answers: ours
with a relative residual ||A x - b|| / ||b|| below 1e-12 (else "no answer" and the
bench fails; a residual that is not a number is none), CHOLMOD's run with status 0 and its solve's residual below 1e-10
(else "no answer" in place of the ratio, which then misses its goal): its
solve has no refinement step and read 1.9e-12 on the 300k elasticity block,
the round-off of a right factor at that block's conditioning.
"CHOL dflt" is CHOLMOD alone at its defaults (orderings AMD, METIS when AMD's
fill is poor, the better kept; supernodal or simplicial by its own switch, "simpl"
where it took simplicial; the ordering it took and its analysis and factor seconds)
and /CHOLd our ordering, analysis and factor over its analysis and factor.
/CHOL(ours) needs CHOLMOD's factor on our ordering to answer as its METIS one must
(status 0, residual below 1e-10), and mem/CHOL an answer of CHOLMOD's METIS run.
The factor's kernel is AVX-512 where the processor runs it; the references
then run OpenBLAS's AVX-512 kernels as well (OPENBLAS_CORETYPE=SKYLAKEX where
the processor has AVX-512 F, DQ, BW and VL, replacing an AVX2 core named in
the environment), since OpenBLAS 0.3.21 takes processors it does not know
(AMD's Zen 4 and 5 among them) for Haswell and runs AVX2 kernels there, 1.7x
slower. A tree configured with -DQOR_AVX512=OFF runs as on a processor
without AVX-512 (our AVX2 kernel, -march=native less AVX-512); on an AVX-512
processor its references then run OpenBLAS's Haswell kernels, so that the
factor goal for processors without AVX-512 is measured like with like. Elsewhere
OPENBLAS_CORETYPE in the environment is passed on; the header line says which
kernels ran. Where one thread runs, a dense front of 3000 is factored first on
the first of --cores, by LAPACK's dpotrf (OpenBLAS) on the array in place and by
ours from the sparse matrix (its time holds the front's assembly and first
touch of its pages), alternating,
and after the table each elasticity row's factor rate of both codes (flops
per second, as Symbolic counts them) is printed with the time our flops would
take at dpotrf's dense rate over CHOLMOD's: how near the factor time goal is
to what this processor's kernels allow (not a goal).
--tet10 SIZE,... (0.09,0.045 unless --quick, which names them left out, or --problems) adds unstructured
parts: the plate 4 x 2 x 0.2 with a hole of
radius 0.3 of bench_choice, meshed by Gmsh in tet10 cells of that size (0.045:
about 360k unknowns), clamped on its left face; the matrix has the pattern of
its elasticity (three unknowns a node, coupled within each cell) and the
values of a shifted graph Laplacian times a 3 x 3 block, written once as a
Matrix Market file that every run reads. Goals: the ordering at most METIS's
time on 1 thread (ordcpu/M) and half the factor's at 4 (ord/fac), with a
factor within 1.05 of METIS's entries on every problem (the permutation is the
same at every worker count: checked once, at the fewest).
"""

import argparse
import functools
import math
import os
import shutil
import subprocess
import sys
import tempfile

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))

_SKYLAKEX = {"avx512f", "avx512dq", "avx512bw", "avx512vl"}


@functools.lru_cache(maxsize=None)
def cpu_flags():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("flags"):
                    return frozenset(line.split(":", 1)[1].split())
    except OSError:
        pass
    return frozenset()


_AVX512_CORES = {"SKYLAKEX", "COOPERLAKE", "SAPPHIRERAPIDS"}


@functools.lru_cache(maxsize=None)
def build_avx512(build):
    """Whether the tree `build` was configured to use AVX-512 (QOR_AVX512, on by default)."""
    try:
        with open(os.path.join(build, "CMakeCache.txt")) as f:
            return not any(line.startswith("QOR_AVX512:BOOL=OFF") for line in f)
    except OSError:
        return True


def our_kernel(build):
    flags = cpu_flags()
    if "avx512f" in flags and build_avx512(build):
        return "AVX-512"
    return "AVX2" if "avx2" in flags else "portable"


def blas_core_type(build):
    """OPENBLAS_CORETYPE for the references, matching our kernel's instruction
    set: SKYLAKEX where ours runs AVX-512 and the environment names no AVX-512
    core (an AVX2 core there, as some machines set, is replaced); HASWELL where
    ours runs AVX2 on a processor with AVX-512 (a tree built with QOR_AVX512
    off); else the environment's, else None (OpenBLAS's own choice)."""
    given = os.environ.get("OPENBLAS_CORETYPE") or None
    ours = our_kernel(build)
    if ours == "AVX-512" and _SKYLAKEX <= cpu_flags() and (given or "").upper() not in _AVX512_CORES:
        return "SKYLAKEX"
    if ours == "AVX2" and "avx512f" in cpu_flags() and (given is None or given.upper() in _AVX512_CORES):
        return "HASWELL"
    return given


def kernels_line(build):
    ours = our_kernel(build)
    core, given = blas_core_type(build), os.environ.get("OPENBLAS_CORETYPE")
    line = f"kernels: ours {ours}, OpenBLAS " + (f"OPENBLAS_CORETYPE={core}" if core else "its own choice")
    if given and given != core:
        line += f" (the environment's {given} replaced to match ours)"
    return line


def run(exe, problem, threads, mode, cores):
    env = dict(os.environ)
    core = blas_core_type(os.path.dirname(os.path.dirname(exe)))
    if core:
        env["OPENBLAS_CORETYPE"] = core
    blas = "1" if mode in ("ours", "default", "order") else str(threads)
    env["OMP_NUM_THREADS"] = blas
    env["OPENBLAS_NUM_THREADS"] = blas
    env["QORVANE_THREADS"] = str(threads)
    if mode not in ("ours", "default", "order"):
        env["OMP_WAIT_POLICY"] = "PASSIVE"
    cmd = [exe] + problem + ["--threads", str(threads)]
    cmd += {"ours": ["--reference", "0"], "cholmod": ["--reference", "1", "--factor", "0", "--cholmod-only", "1"],
            "cholmod_default": ["--reference", "1", "--factor", "0", "--cholmod-only", "2"],
            "given": ["--reference", "1", "--factor", "0"], "default": ["--default", "1"],
            "order": ["--order-only", "1"]}[mode]
    pin = ["taskset", "-c", cores] if cores else []
    out = subprocess.run(pin + cmd, env=env, capture_output=True, text=True, check=True).stdout
    rec = {}
    for line in out.splitlines():
        key, _, value = line.partition("=")
        rec[key] = value
    if mode in ("cholmod", "cholmod_default", "given"):
        check_blas_threads(rec, threads)
    return rec


def check_blas_threads(rec, threads):
    """RuntimeError unless the CHOLMOD run of record ``rec`` says its BLAS ran on ``threads``
    threads: OpenBLAS takes at most the processors the run may use (asked for 8 on --cores 0-3
    it runs on 4), while ours runs on the threads the row asks for."""
    taken = rec.get("cholmod_blas_threads", "")
    if taken != str(threads):
        said = "did not say its thread count" if taken in ("", "0") else f"ran on {taken} thread(s)"
        raise RuntimeError(f"CHOLMOD's BLAS {said}, not the row's {threads} (OpenBLAS takes at most the "
                           "processors the run may use): no ratio at unequal threads; ask for fewer threads "
                           "or more cores (--cores)")


def tet10_plate(size, folder):
    """The Matrix Market file of the tet10 plate with a hole meshed at `size`."""
    import gmsh
    import numpy as np
    import scipy.io
    import scipy.sparse as sp
    path = os.path.join(folder, f"plate_tet10_{size}.mtx")
    gmsh.initialize()
    try:
        gmsh.option.setNumber("General.Terminal", 0)
        occ = gmsh.model.occ
        plate = occ.addBox(0, 0, 0, 4, 2, 0.2)
        occ.cut([(3, plate)], [(3, occ.addCylinder(1, 1, -0.1, 0, 0, 0.4, 0.3))])
        occ.synchronize()
        gmsh.option.setNumber("Mesh.MeshSizeMax", size)
        gmsh.option.setNumber("Mesh.MeshSizeMin", size)
        gmsh.option.setNumber("Mesh.Algorithm3D", 10)
        gmsh.option.setNumber("Mesh.ElementOrder", 2)
        gmsh.model.mesh.generate(3)
        tags, coords, _ = gmsh.model.mesh.getNodes()
        types, _, nodes = gmsh.model.mesh.getElements(3)
    finally:
        gmsh.finalize()
    cells = next(n for t, n in zip(types, nodes) if t == 11).reshape(-1, 10).astype(np.int64)
    index = np.zeros(int(tags.max()) + 1, dtype=np.int64)
    index[tags.astype(np.int64)] = np.arange(len(tags))
    cells = index[cells]
    n = len(tags)
    rows, cols = np.repeat(cells, 10, axis=1).ravel(), np.tile(cells, (1, 10)).ravel()
    graph = sp.coo_matrix((np.ones(rows.size), (rows, cols)), shape=(n, n)).tocsr()
    graph.data[:] = -1.0
    laplacian = graph + sp.diags(-np.asarray(graph.sum(axis=1)).ravel() + 2.0)
    a = sp.kron(laplacian, sp.csr_matrix([[3.0, 1.0, 1.0], [1.0, 3.0, 1.0], [1.0, 1.0, 3.0]])).tocsr()
    free = np.repeat(coords.reshape(-1, 3)[:, 0] > 1e-9, 3)
    scipy.io.mmwrite(path, sp.tril(a[free][:, free]).tocoo(), symmetry="symmetric")
    return path


def tet10_plate_apart(size, folder):
    """tet10_plate in a process of its own, started as the library starts Gmsh
    (randomisation off, one processor, a folder of fixed length): a driver started from this
    process reports at least this one's resident memory at that moment as its
    peak (the count survives fork and exec), and meshing and assembling the
    360k plate here left 1.5 GB, above every driver's own."""
    code = f"import sys; sys.path.insert(0, {HERE!r}); import bench_cholesky as b; print(b.tet10_plate({size!r}, {folder!r}))"
    # as the library runs Gmsh, so that every run of the bench factors the same plate
    # (on its own, Gmsh's mesh moves with the heap's addresses and the processor set)
    sys.path.insert(0, os.path.dirname(HERE))
    from qorvane import _repeatable
    out = subprocess.run(_repeatable.command([sys.executable, "-c", code], cwd=folder),
                         cwd=folder, env=_repeatable.environment(), capture_output=True,
                         text=True, check=True).stdout
    return out.strip().splitlines()[-1]


# The relative residual ||A x - b|| / ||b|| our solve must reach, and CHOLMOD's, for their
# times to be compared.
RESIDUAL = 1e-12
CHOLMOD_RESIDUAL = 1e-10


def answered(r):
    """Whether a CHOLMOD run answered: a factor, status 0 and a solve within its residual bound."""
    return ("cholmod_factor_s" in r and r.get("cholmod_status") == "0"
            and float(r.get("cholmod_residual", "inf")) < CHOLMOD_RESIDUAL)


def fastest_answer(runs):
    """The CHOLMOD run with the shortest factor time among those that answered, else the
    first run."""
    good = [r for r in runs if answered(r)]
    return min(good, key=lambda r: float(r["cholmod_factor_s"])) if good else runs[0]


def fastest_way(metis_s, own):
    """CHOLMOD's factor seconds on its fastest way to its answer: its METIS run's
    ``metis_s``, or its run at its defaults ``own`` where that answered and factored faster."""
    if answered(own) and float(own["cholmod_factor_s"]) < float(metis_s):
        return own["cholmod_factor_s"]
    return metis_s


def ratio(a, b):
    """``a`` over ``b`` as the table prints it, two decimals rounded up: the goals are judged on
    the printed ratio, never rounded below it (0.804 is 0.81, not a met 0.80); "-" where there
    is no number."""
    try:
        q = float(a) / float(b)
    except (TypeError, ValueError, ZeroDivisionError):
        return "-"
    if not math.isfinite(q):
        return "-"
    # the product's last bit (1.1 * 100 = 110.00000000000001) is no hundredth above
    return f"{math.ceil(round(100.0 * q, 9)) / 100.0:.2f}"


def verdict(value, goal):
    try:
        return "met" if float(value) <= goal else "NOT met"
    except ValueError:
        return "-"


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("--mtx", nargs="*", default=[], help="Matrix Market files (symmetric, lower triangle)")
    ap.add_argument("--threads", default="1,4", help="worker counts, comma separated")
    ap.add_argument("--cores", default="0-3", help="taskset core list for every run ('' for none)")
    ap.add_argument("--problems", default=None, help="generated problems, e.g. elastic:24,poisson:50")
    ap.add_argument("--repeat", type=int, default=3,
                    help="runs of ours and of CHOLMOD alone, alternating, per row (the fastest kept)")
    ap.add_argument("--tet10", default=None,
                    help="tet10 plates with a hole by cell size (default 0.09,0.045; none with --quick)")
    args = ap.parse_args()
    exe = os.path.join(args.build, "bench", "cholesky")
    if not os.path.exists(exe):
        print(f"no driver at {exe}: build with -DQOR_BENCH=ON first")
        return 1
    if args.quick:
        problems = [("poisson 30", ["--poisson", "30"]), ("elastic 16", ["--elastic", "16"])]
    else:
        problems = [("poisson 50", ["--poisson", "50"]), ("elastic 24", ["--elastic", "24"]),
                    ("elastic 32", ["--elastic", "32"]), ("elastic 46", ["--elastic", "46"])]
    if args.problems:
        problems = []
        for item in args.problems.split(","):
            kind, _, size = item.partition(":")
            if kind not in ("elastic", "poisson") or not size.isdigit():
                ap.error(f"unknown problem {item!r}: use elastic:N or poisson:N")
            problems.append((f"{kind} {size}", [f"--{kind}", size]))
    problems += [(os.path.basename(f), ["--mtx", f]) for f in args.mtx]
    if args.tet10 is None:
        args.tet10 = "" if args.quick or args.problems else "0.09,0.045"
        if args.quick and not args.problems:
            _skip.left_out("the tet10 plates with a hole (cells of 0.09 and 0.045)")
    folder = tempfile.mkdtemp(prefix="bench_cholesky_") if args.tet10 else None
    for size in filter(None, args.tet10.split(",")):
        problems.append((f"tet10 {size}", ["--mtx", tet10_plate_apart(float(size), folder)]))
    counts = sorted(int(t) for t in args.threads.split(","))

    print(f"sparse Cholesky, cores {args.cores or 'any'}, load {os.getloadavg()[0]:.1f}; {kernels_line(args.build)}")
    built = os.path.join(args.build, "CMakeCache.txt")
    try:
        with open(built) as f:
            cache = f.read()
    except OSError:
        cache = ""
    for lib in ("QOR_CHOLMOD", "QOR_METIS"):
        if f"{lib}:FILEPATH={lib}-NOTFOUND" in cache:
            print(f"{lib[4:]} was not found when {args.build} was configured (scripts/install-deps --bench): "
                  "its columns stay empty and the goals against it are missed")
    head = (f"{'problem':<12} {'n':>8} {'nnz(A)':>10} {'thr':>3} {'entries':>11} {'/METIS':>6} {'flops':>9} "
            f"{'fl/CHOL':>7} {'order':>6} {'analyse':>7} {'factor':>7} {'solve':>6} {'resid':>9} {'CHOLMOD':>7} "
            f"{'/CHOL':>6} {'cpu/CHOL':>8} {'/CHOL(ours)':>11} {'lnz':>4} {'snodes':>7} {'fund.':>7} {'solve/CHOL':>10} "
            f"{'block/CHOL':>10} {'ord/METIS':>9} {'ordcpu/M':>8} {'ord/fac':>7} {'MB':>6} {'CHOL MB':>7} {'mem/CHOL':>8} "
            f"{'default':>16} {'CHOL dflt':>15} {'/CHOLd':>6}")
    # The cores' dense rate: one front of 3000 on one core, ours and LAPACK's dpotrf (OpenBLAS)
    # alternating; it bounds what any supernodal factor reaches on this processor.
    first_core = args.cores.split(",")[0].split("-")[0] if args.cores else ""
    dense = run(exe, ["--dense", "3000", "--reps", "3"], 1, "ours", first_core) if 1 in counts else {}
    if "dpotrf_gflops" in dense:
        print(f"dense front of 3000, one thread: LAPACK dpotrf {float(dense['dpotrf_gflops']):.1f} GF/s "
              f"on the array in place; ours {float(dense['dense_gflops']):.1f} GF/s with the front's "
              "assembly from the sparse matrix and its fresh pages")
    print(head)
    failed = False
    goals = []
    bounds = []
    for name, problem in problems:
        cholmod_times = {}
        for t in counts:
            # ours, CHOLMOD alone and CHOLMOD at its defaults alternate --repeat times; the
            # fastest run of each is kept
            ours_runs, alone_runs, own_runs = [], [], []
            for _ in range(args.repeat):
                ours_runs.append(run(exe, problem, t, "ours", args.cores))
                alone_runs.append(run(exe, problem, t, "cholmod", args.cores))
                own_runs.append(run(exe, problem, t, "cholmod_default", args.cores))
            ours = min(ours_runs, key=lambda r: float(r["factor_s"]))
            # the fastest run is kept: every other run must have made the same factor and answer
            answers = {(r.get("residual"), r.get("factor_entries")) for r in ours_runs}
            if len(answers) > 1:
                print(f"  {name}, {t} thread(s): NOT one answer in our {len(ours_runs)} runs "
                      f"(residual, factor entries: {', '.join(map(str, sorted(answers)))})")
                failed = True
            alone = fastest_answer(alone_runs)
            own = fastest_answer(own_runs)
            ref = run(exe, problem, t, "given", args.cores)
            default = run(exe, problem, t, "default", args.cores)
            # Both orderings in one process, ours first, in CPU seconds of the calling thread (on one
            # thread the orderings run on it alone): the pair a loaded machine disturbs least.
            order = run(exe, problem, t, "order", args.cores) if t == 1 else {}
            cm = alone.get("cholmod_factor_s")
            if cm is not None and not (alone.get("cholmod_status") == "0"
                                       and float(alone.get("cholmod_residual", "inf")) < CHOLMOD_RESIDUAL):
                # a factor that failed or whose solve misses the answer gives no time to compare
                print(f"  {name}, {t} thread(s): CHOLMOD status {alone.get('cholmod_status')}, residual "
                      f"{alone.get('cholmod_residual', '-')}: no time ratio")
                cm = "no answer"
            if cm not in (None, "no answer") and fastest_way(cm, own) != cm:
                print(f"  {name}, {t} thread(s): CHOLMOD at its defaults ({own.get('cholmod_ordering', '-')}) "
                      f"factored in {float(own['cholmod_factor_s']):.3f} s against {float(cm):.3f} s on METIS: "
                      "time/CHOL is against its defaults")
                cm = fastest_way(cm, own)
            if "cholmod_given_factor_s" in ref and not (
                    ref.get("cholmod_given_status") == "0"
                    and float(ref.get("cholmod_given_residual", "inf")) < CHOLMOD_RESIDUAL):
                # CHOLMOD's factor on our ordering needs its answer too
                print(f"  {name}, {t} thread(s): CHOLMOD on our ordering status {ref.get('cholmod_given_status')}, "
                      f"residual {ref.get('cholmod_given_residual', '-')}: no time ratio")
                ref["cholmod_given_factor_s"] = "no answer"
            slower = cm not in (None, "no answer") and any(float(cm) > float(v) for k, v in cholmod_times.items()
                                                             if k < t)
            if cm not in (None, "no answer"):
                cholmod_times[t] = cm
            match = ref.get("entries_match", "-")
            # our answer: a residual below the bound (one that is not a number is none)
            answered_ours = float(ours["residual"]) < RESIDUAL
            if not answered_ours:
                print(f"  {name}, {t} thread(s): our residual {ours['residual']} is not below {RESIDUAL:g}: "
                      "no time ratio")
            failed = failed or match == "no" or not answered_ours
            time_ratio = ("slower" if slower else "no answer" if cm == "no answer" or not answered_ours else
                          ratio(ours["factor_s"], cm))
            # CPU seconds of both processes: what the factorisations cost less the time the loaded
            # machine gave to other processes (on one thread, the factor's own time)
            cpu_ratio = (ratio(ours.get("factor_cpu_s"), alone.get("cholmod_factor_cpu_s"))
                         if t == 1 and cm != "no answer" else "-")
            given_ratio = "slower" if slower else ratio(ours["factor_s"], ref.get("cholmod_given_factor_s"))
            mem_ratio = (ratio(ours.get("peak_rss_mb"), alone.get("cholmod_peak_rss_mb"))
                         if cm != "no answer" else "no answer")
            ord_fac = ratio(ours["order_s"], ours["factor_s"])
            # METIS orders on one thread only: no ratio to ours on more
            ord_metis = ratio(ours.get("order_s"), ref.get("metis_order_s")) if t == 1 else "-"
            # CHOLMOD at its default orderings: its analysis and factor against our ordering,
            # analysis and factor (what each takes from the matrix to the factor)
            own_s = (float(own["cholmod_analyse_s"]) + float(own["cholmod_factor_s"])
                     if "cholmod_factor_s" in own else None)
            own_text = (f"{own.get('cholmod_ordering', '-')}{'' if own.get('cholmod_supernodal') != '0' else ' simpl'} "
                        f"{own_s:.3f}s" if own_s is not None else "-")
            own_ratio = ratio(float(ours["order_s"]) + float(ours["analyse_s"]) + float(ours["factor_s"]), own_s)
            if own_s is not None and not (own.get("cholmod_status") == "0"
                                          and float(own.get("cholmod_residual", "inf")) < CHOLMOD_RESIDUAL):
                own_ratio = "no answer"
            dtext = (f"{default.get('default_solver', '-')} {float(default.get('default_s', 'nan')):.3f}s"
                     if "default_s" in default else "-")
            if default.get("default_converged") == "0":  # a time without an answer
                dtext = f"{default.get('default_solver', '-')} no answer"
                failed = True
            print(f"{name:<12} {ours['n']:>8} {ours['nnz']:>10} {t:>3} {ours['factor_entries']:>11} "
                  f"{ratio(ours['factor_entries'], ref.get('metis_factor_entries')):>6} "
                  f"{float(ours['flops']):>9.2e} {ratio(ours['flops'], alone.get('cholmod_flops')):>7} "
                  f"{float(ours['order_s']):>6.3f} {float(ours['analyse_s']):>7.3f} "
                  f"{float(ours['factor_s']):>7.3f} {float(ours['solve_s']):>6.3f} {float(ours['residual']):>9.2e} "
                  f"{cm or '-':>7} {time_ratio:>6} {cpu_ratio:>8} {given_ratio:>11} {match:>4} "
                  f"{ours.get('supernodes', '-'):>7} {ours.get('fundamental_supernodes', '-'):>7} "
                  f"{ratio(ours['solve_s'], ref.get('cholmod_solve_s')):>10} "
                  f"{ratio(ours.get('solve_block_s'), ref.get('cholmod_solve_block_s')):>10} "
                  f"{ord_metis:>9} "
                  f"{ratio(order.get('order_cpu_s'), order.get('metis_order_cpu_s')):>8} {ord_fac:>7} "
                  f"{float(ours.get('peak_rss_mb', 'nan')):>6.0f} {float(alone.get('cholmod_peak_rss_mb', 'nan')):>7.0f} "
                  f"{mem_ratio:>8} {dtext:>16} {own_text:>15} {own_ratio:>6}", flush=True)
            if t in (1, 4):
                goals.append((f"{name}, {t} thread(s): peak memory / CHOLMOD's", mem_ratio, 1.0))
            if t == 1 and "elastic" in name:
                goals.append((f"{name}, 1 thread: factor time / CHOLMOD's", time_ratio, 0.8))
                if "dpotrf_gflops" in dense and cm not in (None, "no answer"):
                    rate = float(dense["dpotrf_gflops"]) * 1e9
                    metis_s = float(alone["cholmod_factor_s"])  # its METIS run: the flops counted
                    bounds.append(f"  {name}, 1 thread: ours {float(ours['flops']) / float(ours['factor_s']) / 1e9:.1f} "
                                  f"GF/s, CHOLMOD {float(alone['cholmod_flops']) / metis_s / 1e9:.1f} GF/s; our "
                                  f"flops at dpotrf's rate would take {float(ours['flops']) / rate / metis_s:.2f} "
                                  "of CHOLMOD's time")
            if t == 4:
                goals.append((f"{name}, 4 threads: ordering time / factor time", ord_fac, 0.5))
            if t == 1:
                goals.append((f"{name}, 1 thread: ordering CPU time / METIS's (same process)",
                              ratio(order.get("order_cpu_s"), order.get("metis_order_cpu_s")), 1.0))
            if t == counts[0]:
                goals.append((f"{name}: factor entries / METIS's", ratio(ours["factor_entries"],
                                                                        ref.get("metis_factor_entries")), 1.05))
    for t, what, goal in ((1, "factor time / CHOLMOD's (elasticity), memory, ordering CPU time", None),
                          (4, "memory / CHOLMOD's, ordering time / factor time", None)):
        if t not in counts:  # a goal at a count that did not run is not met
            goals.append((f"{t} thread(s) not run (--threads): {what}", "not checked", 1.0))
    if bounds:
        print("factor rates against the dense front's:")
        print("\n".join(bounds))
    print("goals:")
    for text, value, goal in goals:
        print(f"  {text}: {value} (goal <= {goal}) {verdict(value, goal)}")
    if folder:
        shutil.rmtree(folder, ignore_errors=True)
    missed = any(verdict(value, goal) != "met" for _, value, goal in goals)
    return 1 if failed or missed else 0


if __name__ == "__main__":
    sys.exit(main())
