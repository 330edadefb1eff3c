"""Compressible flow: time to the same answer as rhoCentralFoam, each code at its own defaults.

Usage: /usr/bin/python3 bench/bench_compressible.py [--quick] [--repeat R] [--cpus LIST] [--case CASE...]
       [--agree 0.02]

Cases (both codes on the same uniform mesh, one layer of hexahedra for OpenFOAM with the
front and back empty, gamma 1.4, R = 1):
  sod       Sod's shock tube on [0, 1], 2000 x 1 cells (--quick 1000), to t = 0.2; printed
            beside the times: the L1 error of each code's density against the exact solution.
  riemann   the two-dimensional Riemann problem of Lax and Liu's configuration 3 (four
            quadrants meeting at (0.5, 0.5), shocks on all four sides) on the unit square,
            320 x 320 = 102,400 cells (--quick 160 x 160), to t = 0.3, zero-gradient sides.

Ours, the user's call: a script on qorvane.CompressibleFlow as a user writes it, at its
defaults: HLLC fluxes, Venkatakrishnan-limited linear reconstruction, three-stage SSP
Runge-Kutta with the global step of Courant number 0.8, `advance(t_end)`. It imports the
module of DIR/module when the build has one (the module built with the drivers' flags),
else the module `make build` puts in the source tree. The driver: DIR/bench/flow tube, the
same solver on the same mesh and initial state in C++ (no Python), run to the same end time
with the same defaults; its density must equal the user's bit for bit. rhoCentralFoam: as
its own shockTube tutorial sets it up: Kurganov fluxes, vanLeer reconstruction of rho, U and
T, Euler steps, adjustTimeStep with maxCo 0.2; and the same at maxCo 0.3 and 0.5 (up to the
bound of its central scheme with Euler steps), its faster ways to the same answer.

Each run is its own process, timed from start to exit (the user's with the package's bytecode
compiled once before, as an installed package has it: bench/_flow_call.py; rhoCentralFoam's
by the clocks of the shell that runs it, after its sourcing of OpenFOAM's environment:
bench/_foam.py), pinned with taskset: one core
(QORVANE_THREADS=1 against a serial rhoCentralFoam) and the same K cores (K threads against
K ranks: decomposePar method simple, mpirun --bind-to none; K = 4, or fewer when fewer
processors are allowed), the three codes alternating, R times each (default 3, --quick 1).
Printed: every time (and the processor time of each run, user and system, its own and its
children's), the median per code, the ratio user's call / driver (the cost of the Python
path; goal at most 1.3) where both answers are the same (bit for bit; else the bench fails,
as it does where the user's call on 1 and K workers differs in one bit),
the ratio user's call / rhoCentralFoam at each of its Courant numbers where both answers
are the same answer: the densities, cells matched by their centres, within --agree (default
0.02) in L1 distance over rhoCentralFoam's L1 norm, its serial run for the one-core ratio and
its parallel run (reconstructPar) for the K-core one; the goal (at most 1; on one core also
the ratio of processor times, which a busy machine disturbs less) is on the ratio to the
fastest of rhoCentralFoam's runs with the same answer (on K cores none where that run was
slower on K ranks than its fastest run to the answer on one, by either Courant number: the goal
is then not checked); where its tutorial's run (maxCo 0.2)
does not give the same answer there is no ratio and the goal is missed; and each code's gain
from 1 to K workers; the load average before and after. A missed goal exits 1. Without
OpenFOAM (scripts/install-deps --bench) only ours runs, and without the driver (no
DIR/bench/flow) there is no driver row: the goals they need are then not checked, which
exits 1 too.
"""

import argparse
import json
import math
import os
import re
import resource
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

import _flow_call
import _foam
from _sod import sod_exact_density

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FOAM_RC = "/usr/share/openfoam/etc/bashrc"
GAMMA = 1.4
# rhoCentralFoam's faster ways to its answer: larger Courant numbers than its tutorial's 0.2, up
# to the bound of Kurganov and Tadmor's central scheme with Euler steps (0.5).
FAST_CO = (0.3, 0.5)

# Lax and Liu (1998), configuration 3: (rho, u, v, p) of the quadrants upper right, upper
# left, lower left, lower right.
RIEMANN3 = ((1.5, 0.0, 0.0, 1.5), (0.5323, 1.206, 0.0, 0.3), (0.138, 1.206, 1.206, 0.029),
            (0.5323, 0.0, 1.206, 0.3))

OURS = r"""
import sys, time
sys.path.insert(0, {here!r})
from _default_call import _import_package
_import_package({build!r})
import numpy as np
import qorvane as qv
case, nx, ny, t_end = {case!r}, {nx}, {ny}, {t_end!r}
mesh = qv.Mesh.rectangle(1.0, 1.0 / nx if case == "sod" else 1.0, nx, ny)
flow = qv.CompressibleFlow(mesh, gas_constant=1.0)
if case == "sod":
    def where(x, y, z):
        left = x < 0.5
        return np.where(left, 1.0, 0.1), np.where(left, 1.0, 0.8), np.zeros((len(x), 2))
else:
    quads = {quads!r}
    def where(x, y, z):
        k = np.where(y > 0.5, np.where(x > 0.5, 0, 1), np.where(x > 0.5, 3, 2))
        q = np.array(quads)[k]
        return q[:, 3], q[:, 3] / q[:, 0], q[:, 1:3]
flow.initial(where=where)
for side in ("left", "right") if case == "sod" else ("left", "right", "bottom", "top"):
    flow.extrapolate(side)
steps = flow.advance(t_end)
np.save({out!r}, np.column_stack([flow.centres[:, 0], flow.density, flow.centres[:, 1]]))
print(steps)
"""


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def pick_cpus(listed):
    allowed = sorted(os.sched_getaffinity(0))
    if listed:
        return [int(c) for c in listed.split(",")]
    wanted = [4, 5, 6, 7]
    return wanted if all(c in allowed for c in wanted) else allowed[:4]


def split(case, ranks):
    """decomposePar's simple split of the case over `ranks`: along the tube, or the square in
    the most even grid."""
    if case == "sod":
        return f"({ranks} 1 1)"
    a = max(d for d in range(1, int(math.isqrt(ranks)) + 1) if ranks % d == 0)
    return f"({ranks // a} {a} 1)"


def foam(folder, command, pin=None):
    pre = f"taskset -c {pin} " if pin else ""
    proc = subprocess.run(["bash", "-c", f". {FOAM_RC} >/dev/null 2>&1; cd {folder} && {pre}{command}"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{command} failed in {folder}:\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")
    return proc.stdout


HEADER = "FoamFile {{ version 2.0; format ascii; class {cls}; object {obj}; }}\n"


def foam_case(folder, case, nx, ny, t_end, ranks, ranks_split, max_co=0.2):
    """The case as rhoCentralFoam's shockTube tutorial sets it up, on the unit length (R = 1,
    Cp 3.5: gamma 1.4), its time steps of Courant number ``max_co`` (the tutorial's 0.2)."""
    ly = 1.0 / nx if case == "sod" else 1.0
    dz = min(1.0 / nx, ly / ny)
    sides = "ends" if case == "sod" else "sides"
    empty = "frontAndBack" if case == "riemann" else "empty"
    x_faces = "(0 4 7 3) (1 2 6 5)"
    y_faces = "(0 1 5 4) (3 7 6 2)"
    z_faces = "(0 3 2 1) (4 5 6 7)"
    boundary = (f"{sides} {{ type patch; faces ({x_faces}{'' if case == 'sod' else ' ' + y_faces}); }}\n"
                f"{empty} {{ type empty; faces ({z_faces}{' ' + y_faces if case == 'sod' else ''}); }}\n")
    if case == "sod":
        regions = ("defaultFieldValues ( volVectorFieldValue U (0 0 0) volScalarFieldValue T 1 "
                   "volScalarFieldValue p 1 );\nregions ( boxToCell { box (0.5 -1 -1) (2 2 2); "
                   "fieldValues ( volScalarFieldValue T 0.8 volScalarFieldValue p 0.1 ); } );\n")
    else:
        boxes = (((0.5, 0.5), (2, 2)), ((-1, 0.5), (0.5, 2)), ((-1, -1), (0.5, 0.5)), ((0.5, -1), (2, 0.5)))
        parts = []
        for (rho, u, v, p), ((x0, y0), (x1, y1)) in zip(RIEMANN3, boxes):
            parts.append(f"boxToCell {{ box ({x0} {y0} -1) ({x1} {y1} 2); fieldValues ( "
                         f"volVectorFieldValue U ({u!r} {v!r} 0) volScalarFieldValue T {p / rho!r} "
                         f"volScalarFieldValue p {p!r} ); }}")
        regions = ("defaultFieldValues ( volVectorFieldValue U (0 0 0) volScalarFieldValue T 1 "
                   "volScalarFieldValue p 1 );\nregions (\n" + "\n".join(parts) + "\n);\n")
    bc = f"boundaryField {{ {sides} {{ type zeroGradient; }} {empty} {{ type empty; }} }}\n"
    files = {
        "system/blockMeshDict": ("dictionary", "scale 1;\nvertices ( (0 0 0) (1 0 0) "
                                 f"(1 {ly!r} 0) (0 {ly!r} 0) (0 0 {dz!r}) (1 0 {dz!r}) (1 {ly!r} {dz!r}) "
                                 f"(0 {ly!r} {dz!r}) );\nblocks ( hex (0 1 2 3 4 5 6 7) ({nx} {ny} 1) "
                                 "simpleGrading (1 1 1) );\nedges ();\nboundary (\n" + boundary +
                                 ");\nmergePatchPairs ();\n"),
        "system/controlDict": ("dictionary", f"application rhoCentralFoam; startFrom startTime; startTime 0;\n"
                               f"stopAt endTime; endTime {t_end!r}; deltaT 1e-06; writeControl adjustable;\n"
                               f"writeInterval {t_end!r}; writeFormat ascii; writePrecision 10;\n"
                               "timeFormat general; timePrecision 6; runTimeModifiable true;\n"
                               f"adjustTimeStep yes; maxCo {max_co!r}; maxDeltaT 1;\n"),
        "system/fvSchemes": ("dictionary", "fluxScheme Kurganov;\nddtSchemes { default Euler; }\n"
                             "gradSchemes { default Gauss linear; }\n"
                             "divSchemes { default none; div(tauMC) Gauss linear; }\n"
                             "laplacianSchemes { default Gauss linear corrected; }\n"
                             "interpolationSchemes { default linear; reconstruct(rho) vanLeer; "
                             "reconstruct(U) vanLeerV; reconstruct(T) vanLeer; }\n"
                             "snGradSchemes { default corrected; }\n"),
        "system/fvSolution": ("dictionary", "solvers { \"(rho|rhoU|rhoE)\" { solver diagonal; }\n"
                              "  U { solver smoothSolver; smoother GaussSeidel; nSweeps 2; tolerance 1e-09; "
                              "relTol 0.01; }\n  h { $U; tolerance 1e-10; relTol 0; } }\n"),
        "system/setFieldsDict": ("dictionary", regions),
        "system/decomposeParDict": ("dictionary", f"numberOfSubdomains {ranks}; method simple;\n"
                                    f"simpleCoeffs {{ n {ranks_split}; delta 0.001; }}\n"),
        "constant/thermophysicalProperties": ("dictionary", "thermoType { type hePsiThermo; mixture pureMixture; "
                                              "transport const; thermo hConst; equationOfState perfectGas; "
                                              "specie specie; energy sensibleInternalEnergy; }\n"
                                              "mixture { specie { molWeight 8314.47; } thermodynamics "
                                              "{ Cp 3.5; Hf 0; } transport { mu 0; Pr 1; } }\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
        "0/p": ("volScalarField", "dimensions [1 -1 -2 0 0 0 0]; internalField uniform 1;\n" + bc),
        "0/T": ("volScalarField", "dimensions [0 0 0 1 0 0 0]; internalField uniform 1;\n" + bc),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n" + bc),
    }
    for name, (cls, body) in files.items():
        path = os.path.join(folder, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(HEADER.format(cls=cls, obj=os.path.basename(name)) + body)
    foam(folder, "blockMesh")
    foam(folder, "setFields")
    foam(folder, "decomposePar -force")


def foam_density(folder, t_end, nx, ny=1, ly=1.0):
    """The density of rhoCentralFoam's serial run at t_end, with the cell centres' x and y
    (cells in blockMesh order: x fastest; ny cells over the height ly)."""
    times = [d for d in os.listdir(folder) if re.fullmatch(r"[0-9.e+-]+", d) and d != "0"]
    last = max(times, key=float)
    text = open(os.path.join(folder, last, "rho")).read()
    m = re.search(r"internalField\s+nonuniform\s+List<scalar>\s*(\d+)\s*\(", text)
    values = [float(v) for v in text[m.end():].split(")")[0].split()]
    x = [((i % nx) + 0.5) / nx for i in range(len(values))]
    return x, values, [((i // nx) + 0.5) * ly / ny for i in range(len(values))]


def density_difference(ours, foam):
    """The L1 distance of two densities over the L1 norm of the second, the cells matched by
    their centres: ours (x, rho, y) rows, foam's (x, rho, y) lists; inf where the cells differ."""
    import numpy as np
    a = np.asarray(ours)
    b = np.column_stack(foam)
    if a.shape != b.shape:
        return float("inf")
    a = a[np.lexsort((np.round(a[:, 0], 9), np.round(a[:, 2], 9)))]
    b = b[np.lexsort((np.round(b[:, 0], 9), np.round(b[:, 2], 9)))]
    if not np.allclose(a[:, [0, 2]], b[:, [0, 2]], atol=1e-9):
        return float("inf")
    return float(np.abs(a[:, 1] - b[:, 1]).sum() / np.abs(b[:, 1]).sum())


def l1(x, rho, t):
    exact = sod_exact_density(x, t, GAMMA)
    return sum(abs(a - b) for a, b in zip(rho, exact)) / len(rho)


def anchor_ratio(med, code, workers):
    """The user's call's median time over rhoCentralFoam's run ``code`` on ``workers``, None
    where that run was slower on more ranks than on one (as on a loaded machine): no ratio to
    it. ``med``: (code, workers) to the median seconds, the user's call's code "ours"."""
    if workers != 1 and med[(code, workers)] > med[(code, 1)]:
        return None
    return med[("ours", workers)] / med[(code, workers)]


def goal_ratio(med, same_answer, workers, serial_answer=None):
    """(rhoCentralFoam's fastest way to the answer among ``same_answer``, its ``anchor_ratio``
    on ``workers``, the way on one rank it ran slower than or None): no ratio either where that
    run was slower than its fastest way to the answer on one rank, by any of the ways in
    ``serial_answer`` (default ``same_answer``) whose serial runs reached it (a loaded machine)."""
    fastest = min(same_answer, key=lambda code: med[(code, workers)])
    ratio = anchor_ratio(med, fastest, workers)
    if workers == 1:
        return fastest, ratio, None
    serial = min((c for c in (same_answer if serial_answer is None else serial_answer) if (c, 1) in med),
                 key=lambda c: med[(c, 1)], default=None)
    if ratio is None:
        return fastest, None, fastest
    if serial is not None and med[(serial, 1)] < med[(fastest, workers)]:
        return fastest, None, serial
    return fastest, ratio, None


def child_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def timed(cmd, env=None):
    t0 = time.perf_counter()
    proc = subprocess.run(cmd, env=env, capture_output=True, text=True)
    seconds = time.perf_counter() - t0
    if proc.returncode != 0:
        raise RuntimeError(f"{' '.join(cmd[:4])} ... failed:\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")
    return seconds, proc.stdout


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"),
                    help="the build with the drivers (bench/flow) and its module (default build-bench)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--repeat", type=int)
    ap.add_argument("--cpus", help="the processors to pin to, up to four (default 4,5,6,7)")
    ap.add_argument("--case", nargs="*", choices=["sod", "riemann"], default=["sod", "riemann"])
    ap.add_argument("--agree", type=float, default=0.02,
                    help="the largest L1 distance of two densities, over the L1 norm, of the same answer")
    args = ap.parse_args()
    repeat = args.repeat or (1 if args.quick else 3)
    cpus = pick_cpus(args.cpus)
    k = len(cpus)
    one, many = str(cpus[0]), ",".join(map(str, cpus))
    have_foam = os.path.exists(FOAM_RC)
    build = os.path.abspath(args.build)
    driver = os.path.join(build, "bench", "flow")
    have_driver = os.path.exists(driver)
    sizes = {"sod": ((1000, 1) if args.quick else (2000, 1), 0.2),
             "riemann": ((160, 160) if args.quick else (320, 320), 0.3)}
    names = {"ours": "user's call", "driver": "driver", "foam": "rhoCentralFoam"}
    names.update({f"co{co:g}": f"rhoCentralFoam Co {co:g}" for co in FAST_CO})
    anchors = {"foam": 0.2, **{f"co{co:g}": co for co in FAST_CO}}  # the tutorial's Courant number, and larger
    folder = tempfile.mkdtemp(prefix="qor-bench-compressible-")
    failed = False
    try:
        for case in args.case:
            (nx, ny), t_end = sizes[case]
            print(f"\n{case} {nx} x {ny} = {nx * ny} cells to t = {t_end}; pinned to {one} and {many}; {load()}",
                  flush=True)
            of_dirs = {code: os.path.join(folder, f"{case}-{code}") for code in anchors}
            if have_foam:
                for code, co in anchors.items():
                    foam_case(of_dirs[code], case, nx, ny, t_end, k, split(case, k), co)
            out = os.path.join(folder, f"{case}.npy")
            rho_driver = os.path.join(folder, f"{case}-driver.bin")
            script = OURS.format(here=HERE, build=build, case=case, nx=nx, ny=ny, t_end=t_end, quads=RIEMANN3,
                                 out=out)
            times = {}
            cpu = {}
            steps = {}
            same = None
            density = {}  # the user's call's density per worker count: the same bits on each
            _flow_call.warm(build)
            for workers, pin in ((1, one), (k, many)):
                env = dict(os.environ, QORVANE_THREADS=str(workers))
                for _ in range(repeat):
                    c0 = child_cpu()
                    s, text = timed(["taskset", "-c", pin, sys.executable, "-c", script], _flow_call.user_env(workers))
                    times.setdefault(("ours", workers), []).append(s)
                    cpu.setdefault(("ours", workers), []).append(child_cpu() - c0)
                    steps["ours"] = int(text.split()[-1])
                    import numpy as np
                    rho = np.load(out)[:, 1]
                    if not np.array_equal(density.setdefault(workers, rho), rho):
                        # every run of the user's call has the one answer the times belong to
                        print(f"  user's call on {workers} worker(s): NOT the same density in every run")
                        failed = True
                    if have_driver:
                        c0 = child_cpu()
                        s, text = timed(["taskset", "-c", pin, driver, "tube", case, str(nx), str(ny), repr(t_end),
                                         rho_driver], env)
                        times.setdefault(("driver", workers), []).append(s)
                        cpu.setdefault(("driver", workers), []).append(child_cpu() - c0)
                        steps["driver"] = json.loads(text)["steps"]
                        import numpy as np
                        equal = bool(np.array_equal(np.load(out)[:, 1], np.fromfile(rho_driver)))
                        same = equal if same is None else same and equal
                    for code in anchors if have_foam else ():
                        if workers == 1:
                            command = "rhoCentralFoam"
                        else:
                            command = (f"mpirun --allow-run-as-root --oversubscribe --bind-to none "
                                       f"--mca mpi_yield_when_idle 1 -np {k} "
                                       "rhoCentralFoam -parallel")
                        # its process alone, as ours: not the shell's sourcing of OpenFOAM's environment
                        log, wall, cpu_s = _foam.timed(FOAM_RC, of_dirs[code], f"taskset -c {pin} {command}")
                        times.setdefault((code, workers), []).append(wall)
                        cpu.setdefault((code, workers), []).append(cpu_s)
                        steps[code] = len(re.findall(r"^ExecutionTime", log, re.M))
            med = {key: statistics.median(v) for key, v in times.items()}
            for code in names:
                for workers in (1, k):
                    if (code, workers) not in times:
                        continue
                    v = times[(code, workers)]
                    print(f"  {names[code]:>14} {workers} worker(s): " + " ".join(f"{s:.2f}" for s in v) +
                          f" s (median {med[(code, workers)]:.2f}); processor time " +
                          " ".join(f"{s:.2f}" for s in cpu[(code, workers)]) + " s")
            print("  steps: " + ", ".join(f"{names[code]} {n}" for code, n in steps.items()))
            print(f"  gain 1 -> {k} workers: " + "; ".join(
                f"{names[code]} x{med[(code, 1)] / med[(code, k)]:.2f}" for code in names
                if (code, 1) in med))
            alike = bool(np.array_equal(density[1], density[k]))
            failed = failed or not alike
            print(f"  user's call on 1 and {k} workers: "
                  f"{'the same density bit for bit' if alike else 'DIFFERENT densities'}")
            if have_driver:
                print(f"  user's call and driver: {'the same density bit for bit' if same else 'DIFFERENT densities'}")
                failed = failed or not same
                for workers in (1, k):
                    if not same:
                        break
                    ratio = med[("ours", workers)] / med[("driver", workers)]
                    failed = failed or ratio > 1.3
                    print(f"  ratio user's call / driver, {workers} worker(s): {ratio:.2f} (goal <= 1.3: "
                          f"{'met' if ratio <= 1.3 else 'not met'})")
            if have_foam:
                import numpy as np
                ly = 1.0 / nx if case == "sod" else 1.0
                ours_rho = np.load(out)
                apart = {}
                for code in anchors:
                    apart[(code, 1)] = density_difference(ours_rho, foam_density(of_dirs[code], t_end, nx, ny, ly))
                    # the parallel run's answer, over the serial one's
                    foam(of_dirs[code], "reconstructPar -latestTime")
                    apart[(code, k)] = density_difference(ours_rho, foam_density(of_dirs[code], t_end, nx, ny, ly))
                    print(f"  density of the user's call against {names[code]}'s (L1 distance over L1 norm): "
                          f"{apart[(code, 1)]:.2e} serial, {apart[(code, k)]:.2e} on {k} ranks "
                          f"(same answer: within {args.agree:g})")
                for workers in (1, k):
                    label = "1 core" if workers == 1 else f"{k} threads v {k} ranks"
                    for code in anchors:
                        if not apart[(code, workers)] <= args.agree:
                            continue
                        r = anchor_ratio(med, code, workers)
                        print(f"  ratio user's call / {names[code]}, {label}: " +
                              (f"{r:.2f}" if r is not None else f"- ({names[code]} ran slower on {k} ranks "
                               f"than on 1: no ratio)"))
                    # the goal is against rhoCentralFoam's faster way to the same answer
                    same_answer = [code for code in anchors if apart[(code, workers)] <= args.agree]
                    if "foam" not in same_answer:
                        failed = True
                        print(f"  user's call / rhoCentralFoam, {workers} worker(s): the densities differ "
                              f"by {apart[('foam', workers)]:.2e} from its tutorial's run: no ratio (goal not met)")
                        continue
                    fastest, ratio, serial = goal_ratio(med, same_answer, workers,
                                                        [c for c in anchors if apart[(c, 1)] <= args.agree])
                    if ratio is None:
                        failed = True
                        print(f"  user's call / rhoCentralFoam, {label}: {names[fastest]} ran slower on {k} ranks "
                              f"({med[(fastest, workers)]:.2f} s) than {names[serial]} on 1 "
                              f"({med[(serial, 1)]:.2f} s): no ratio (goal not checked)")
                        continue
                    ok = ratio <= 1.0
                    failed = failed or not ok
                    print(f"  ratio user's call / rhoCentralFoam's fastest way to the answer ({names[fastest]}), "
                          f"{label}: {ratio:.2f} (goal <= 1: {'met' if ok else 'not met'})")
                    if workers == 1:
                        # On a busy machine a pinned serial run waits for its core: its processor
                        # time is the steadier measure of its work.
                        both = [statistics.median(cpu[(code, 1)]) for code in ("ours", fastest)]
                        print(f"  ratio of processor times, 1 core: {both[0] / both[1]:.2f}")
            if case == "sod":
                import numpy as np
                ours = np.load(out)
                line = f"  L1 density error against the exact solution: ours {l1(ours[:, 0], ours[:, 1], t_end):.3e}"
                if have_foam:
                    for code in anchors:
                        x, rho, _ = foam_density(of_dirs[code], t_end, nx)
                        line += f", {names[code]} {l1(x, rho, t_end):.3e}"
                print(line)
            print(f"  {load()}", flush=True)
        if not have_foam:
            print("OpenFOAM not installed (scripts/install-deps --bench): no reference, so the goal against "
                  "rhoCentralFoam is not checked")
            failed = True
        if not have_driver:
            print(f"no driver at {driver} (make bench builds it): no driver row, so the goal against the "
                  "driver is not checked")
            failed = True
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
