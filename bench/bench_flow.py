"""Incompressible flow: the lid-driven cavity against Ghia, Ghia and Shin
(1982) at 128 x 128, and the time per cell and outer iteration at about a
million cells against OpenFOAM's simpleFoam (laminar) on the same mesh.

Usage: /usr/bin/python3 bench/bench_flow.py [--build DIR] [--quick] [--only SECTION...] [--case CASE...]
       [--repeat 2]

Accuracy: DIR/bench/flow runs the 128 x 128 quad cavity (linear upwind,
SIMPLEC) to convergence at Re 100 and Re 1000 and prints the centreline
extrema beside Ghia's values and the grid-converged ones with their
deviations (goal: within 2 % of the grid-converged values, which Ghia's own
miss by up to 3.3 % at Re 100; a run that did not converge misses it).

Time to a converged answer (section "converged"): the 128 x 128 cavity at Re 100
and 1000, the cavity on 5828 Gmsh triangles at Re 100 (one layer of prisms for
OpenFOAM), the cube cavity of 64^3 hexahedra at Re 100 and the backward-facing
step with k-omega SST at Re_h 36,000 (--quick: 64 x 64 and 24^3 at Re 100) run
until their profiles (the cavities: u on the vertical and v on the horizontal
centre line; the step: u on six columns and along the bottom wall) stay within
1e-4 of the code's own fully converged answer, so that the two codes' residual
definitions do not matter: DIR/bench/flow keeps the profiles after every outer
iteration, simpleFoam writes them with a probes function object at the same
cell centres (at 12 digits). simpleFoam's converged answer comes from a run of its own with
tight linear tolerances (p and U to 1e-10 or a relative 0.01; at its tutorial
tolerances it creeps and may never come within 1e-4 of that answer), run as long
as it takes to settle: from the start with 3 times our iterations (at least 1200),
then twice as many, until its profiles may move by at most 1e-5 more (their change
over the run's last tenth and the remainder at the rate of that change) or the
run reached the case's cap (FOAM_CAP); the output gives the lengths of its runs,
and a tight run that did not settle by the cap is a failed check and prints no
ratios. Each of simpleFoam's runs at the row's settings is run the same way,
starting at twice the tight run's length, until its profiles stay within 1e-4 of
the answer or it settled elsewhere or reached the cap, and is timed until its
profiles stay within 1e-4 of the answer; where it never gets there, the row says
which (settled how far away, or still moving at the cap) and prints no ratio; the
tight run's own time to the answer is printed beside it. A row whose two
codes' converged answers lie more than 1e-4 apart prints no ratio either, and says why
they differ (ANSWERS_DIFFER; measured on the cases' meshes), unless the case has a
grid-converged answer (GRID_REFERENCE) and ours lies at most as far from it as simpleFoam's:
- the cube cavity: on its uniform hexahedra both codes' gradients (least squares here,
  Gauss linear there), face interpolation and linear-upwind face values are the same, and
  neither has a non-orthogonal part. simpleFoam's laminar stress carries the explicit term
  div(nu dev2(T(grad(U)))), zero for a divergence-free field of uniform viscosity but not on
  the grid (largest next to the lid); ours carries it only where an eddy viscosity varies.
  With that term carried in the laminar flow too, the two converged answers of 24^3 came
  within 5.1e-5 (2.05e-3 without); against our 64^3 answer, ours at 24^3 lies 1.16e-2 off,
  simpleFoam's 1.36e-2: ours is the nearer (as on the sphere in its tunnel, whose coarse drag
  the term moved from 2.739 to 2.668, away from the 2.86 of 29,477 cells). (Our limiter of the
  linear-upwind gradient moved ours by 1.2e-4 there. Our converged answer does not depend on the
  relaxation, so both rows of a case have the same one; a momentum interpolation with the
  coefficient of the relaxed diagonal, as simpleFoam's, moved ours by 8.1e-5 at 24^3 at 0.9.)
  So the row judges the two answers against ours on hexahedra of half the size (GRID_REFERENCE).
- the triangle cavity: simpleFoam runs it with our schemes (SKEWED_GRADIENTS, SKEWED_INTERPOLATION:
  least-squares gradients, limited as ours, the linear-upwind one within our margin, the pressure
  gradient and the face velocities of the fluxes skew-corrected; with OpenFOAM's "Gauss linear" and
  plain "linear" interpolation it lay 1.1e-3 off ours, with least-squares gradients 1.0e-3, with the
  fluxes' face velocities skew-corrected too 3.0e-4, with the limiters 2.6e-4), so
  what is left is the laminar stress's term div(nu dev2(T(grad(U)))), which simpleFoam carries and we do
  not: 2.6e-4 apart. Ours with the term (its gradients Green-Gauss) came within 1.07e-4 of simpleFoam
  with "Gauss linear" gradients for the term; the boundary faces' gradient and diffusion parts and the
  gradient of the skewness correction moved ours by less than 5e-6. The term takes the triangles' answer
  away from the grid-converged one (ours on 256 x 256 squares, GRID_REFERENCE, at the probe cells'
  centres): ours 4.6e-4 off, with the term 6.7e-4, simpleFoam's 7.0e-4. So the row judges the two
  answers against that one and its ratios count where ours is at most as far as simpleFoam's.
- the backward-facing step: the models are the same (both viscous stresses carry
  div(nuEff dev2(grad(U)^T)); SST's limit of the omega production is not active in the converged
  step, and on its orthogonal tensor grid least-squares and Gauss linear gradients agree to
  rounding), and the schemes but for one: our linear-upwind gradients are limited
  past a margin of the neighbourhood's spread, simpleFoam's are not. Against simpleFoam's tight
  run of 2400 iterations (which may still move by 3.3e-4) ours lay 3.6e-4 off, 1.8e-4 with the
  limiter taken out (2.2e-2 without the transpose part of the stress, next to the step), x_r/h
  6.043 against 6.041.
Both times count the set-up (simpleFoam's
start-up, our process's time outside the iterations). simpleFoam runs as OpenFOAM's own SIMPLEC cases (consistent, U and
k, omega relaxed by 0.9, pressure GAMG to 1e-6 or a relative 0.1, as pitzDaily). Two rows per
case: each code at its own defaults, and both at the same relaxation (0.8 for
the cavities; U 0.9 and k, omega 0.7 for the step). Printed: outer iterations
and seconds of both codes, ours on 1 and 4 worker threads against simpleFoam on
1 and 4 ranks, the ratios, and in the row at the defaults our time over simpleFoam's
fastest way to its own answer at the same ranks (its defaults or its tight linear solvers,
the faster; goal at most 0.25 on the cavities; none on 4 ranks where that way was slower than
its fastest way on 1, a loaded machine: the goal is then not checked),
our speed-up on 4 threads (goal: at least 3 on the cube) and for the step both
codes' reattachment lengths. A third row per case times the user's own call on the
same case (bench/_flow_call.py): the study a user builds, ``Study.solve()`` as the
window's Run reaches the solver, with the project's default solver settings (a
residual of 1e-6, at most 2000 outer iterations), in a Python process of its own
pinned to the same processors, its whole wall time (start-up, import, mesh, solve; the
package's bytecode compiled once before, as an installed package has it) on 1 and 4 threads. Beside the driver: the tolerance only ends the driver's iterations, so
its run passes the iteration where the default tolerance stops the user's solve; the
ratio user / driver is that wall time over the driver's time to the same iteration (set-up
included), printed where both answers are the same, for three pairs of the two processes run
in turn (the goal, at most 1.15, holds for their median; the range is printed; a pair whose
answers differ fails the check). Against
simpleFoam at its own defaults: the ratio is printed only where the user's answer lies
within 1e-4 of the driver's converged profile and simpleFoam reached its converged
answer within its run. Every figure of simpleFoam comes from the run; a missed goal
(or a row that failed its check) exits non-zero.

Speed: the same cavity of N x N cells (N = 1000, --quick 300) runs a fixed
number of outer iterations with 1 and with 8 worker threads. The mesh is
written as one layer of hexahedra in MSH 2.2 and converted by gmshToFoam
(front and back made empty: a 2D case); simpleFoam runs the same number of
SIMPLEC iterations serially and on 8 ranks (decomposePar, method simple).
Both report seconds per cell and iteration with the first iteration
excluded, side by side without a ratio: after a fixed number of iterations the
two flows are not yet the same answer (the converged section times that). simpleFoam's
linear solvers have the ordinary settings of OpenFOAM's tutorials (pressure
GAMG to a relative tolerance of 0.1, velocity smoothSolver to 0.1, as pitzDaily), printed
with the figures: tighter ones make the reference several times slower per
iteration without changing the converged answer. OpenFOAM
comes from scripts/install-deps --bench; without it only our side runs.

Turbulent channel: a 2D channel of height 1 and length 20 with k-omega SST
and wall functions (4480 x 224 cells, about a million; --quick 250 x 50): seconds
per cell and iteration over a fixed number of iterations, ours with 1 and 8
workers against simpleFoam with kOmegaSST on the same mesh, 1 and 8 ranks;
then both codes run the coarse 200 x 16 channel to convergence and print the
friction coefficient from the pressure gradient between x = 12 and 18 beside Dean's
C_f = 0.073 Re_m^-1/4 (Re_m 1e5 on the height); ours must have converged and lie within
CHANNEL_DEAN (10 %) of Dean's, or the check fails. The per-iteration rows of this
section and of the speed section have no goal: without OpenFOAM they print ours alone.

Cylinder (Schaefer and Turek 1996): a Gmsh mesh of the channel 2.2 x 0.41
with the cylinder D 0.1 at (0.2, 0.2); case 2D-1 (Re 20, steady, about 50k
cells): drag, lift and pressure difference; case 2D-2 (Re 100, BDF2, about 8k
cells, dt 0.005 over 8 s): Strouhal number, maximum drag and lift. Each figure
must lie in Turek's interval (printed with the mesh in its row) and 2D-1 must
converge, or the check fails; --quick runs 2D-2 at dt 0.01 over 4 s, where the
shedding has not reached its peaks, and leaves its intervals out (printed, not
checked). Then the wall time of 2D-2 per simulated second beside pimpleFoam's
on the same mesh (one layer of cells, front and back empty), each code's whole
process, both on the same eight processors; no ratio, pimpleFoam's forces not being read there (the
vortex-shedding section compares both answers before its ratio).

Vortex shedding: the example "Cylinder in QorDidari, Re = 100, vortex shedding" as a
user runs it (Study, the example's own settings and mesh; 8 workers, and 1 worker
for the time ratio) against pimpleFoam on the same mesh (one layer of cells, front
and back empty) with the example's time step and up to as many outer correctors
per step to the same tolerance, with the example's central scheme (as "Gauss
skewCorrected linear": interpolation with the cell gradients), with OpenFOAM's plain
"Gauss linear" and with linearUpwind: Strouhal number and mean drag coefficient
beside the published 0.164 and 1.34 (Park, Kwon and Choi 1998; Williamson 1996),
and wall seconds. The one-worker run and pimpleFoam (serial: on 8100 cells its
ranks wait on each other on a shared machine) are pinned to the same processor.
Both codes read the shedding from their force histories the same way (qorvane's
didari.shedding: the second half of the run). The time ratio against pimpleFoam
with the example's scheme (goal <= 1) is printed only where both Strouhal numbers
and mean drags lie within 2% of each other; otherwise the check fails. That pair runs
in turn --repeat times, the fastest of each kept, our shedding the same in every run. --quick
runs ours on 8 workers only and leaves that goal out (not checked, not counted).

Compressible: the Sod tube (N x 1 cells, about a million; --quick 100000)
and the Mach 2 wedge (about a million cells; --quick 60000), each for 80
steps of one global time step (the Sod tube's at CFL 0.8, the wedge's at
Courant number 0.5 along x) in both codes on the same mesh: seconds per cell
and step, ours (three Runge-Kutta stages a step; per stage printed too) with
1 and 8 workers against rhoCentralFoam (Kurganov fluxes, one stage a step;
the first step and the last, which writes the fields, left out) on 1 and 8
ranks, both pinned to the same processors. Both codes' densities at the end
are compared: their L1 distance over the L1 change of rhoCentralFoam's
density from the initial one, printed (for the Sod tube also each code's
distance from the exact solution); the ratio ours / rhoCentralFoam per cell
and step (goal <= 1) only where it is at most 0.1, else a failed check, and on
8 workers not where rhoCentralFoam ran slower on 8 ranks than on 1 (a loaded
machine: the goal is then not checked); our
density on 8 workers must be that of 1 worker bit for bit. Each row runs both codes in turn
--repeat times (default 2), the fastest of each kept, our density the same in every run. The user's call
on compressible flow (a CompressibleFlow script to an end time, against
rhoCentralFoam at its tutorial's settings and at its fastest way to the same
answer) is timed by bench/bench_compressible.py.

Dam break: the water column a x 2a (a = 0.1) in a 0.5 x 0.25 tank on 150 x 90
cells (--quick 100 x 60) to t = 0.3 s (T = t sqrt(2 g / a) = 4.2): wall time of each
process, steps and the surge fronts on the bottom row of cells at T = 1, 2 and 3
(the surge reaches the far wall near T = 3.5) against interFoam's on the same mesh
(one layer, sigma 0) and Martin and Moyce's measurements (every code within 0.5 a
of them: they lag computed fronts), both codes on one core; interFoam with the linear solvers and schemes of its damBreak
tutorial, once at the tutorial's Courant limits (maxCo and maxAlphaCo 1) and
once at ours (0.25, steps of at most 1 ms). Beside the driver, the user's call:
a script on qorvane.TwoPhaseFlow at its defaults (Courant limit 0.25, no cap on
the step), its whole process on the same core, with its ratio to interFoam where
its fronts lie within 0.05 a of the driver's. The driver's ratio to each
interFoam row (goal <= 1) needs interFoam's fronts within 0.15 a of the
driver's (two volume-of-fluid schemes); fronts farther apart fail the check. The user's call has the same goal.
The driver, the user's call and both interFoam rows run in turn --repeat times (default 2), the
fastest of each kept; the driver's and the user's steps and fronts must be the same in every run.

Memory (section "memory"): the peak resident memory of each code's process on the cube
cavity of 64^3 hexahedra at Re 100 (--quick 24^3) over MEMORY_ITERATIONS outer iterations,
ours (DIR/bench/flow profile-3d) on 1 and 4 worker threads, the user's call on the same case
(``Flow(Mesh.cuboid(...)).solve()`` in a Python process of its own with the build's module:
the interpreter, NumPy and the user's Mesh object come on top of the driver's), simpleFoam
serially and on 4 ranks (its largest rank and the sum of its ranks), each run in a process of
its own under /usr/bin/time. Goal: ours and the user's call on 1 and on 4 threads at most the
serial simpleFoam's peak; ratios are printed at equal processors only (1 thread against the
serial run, 4 threads against the sum of the 4 ranks, also a goal of at most 1).

Every side-by-side run pins both codes to the same processors (taskset) and
prints the load average it ran under: the machine may be shared.
"""

import argparse
import glob
import json
import math
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FOAM_RC = "/usr/share/openfoam/etc/bashrc"
GHIA = {100: (-0.21090, 0.17527, -0.24533), 1000: (-0.38289, 0.37095, -0.51550)}
# Grid-converged values: Re 100 Marchi, Suero and Araki (2009), Re 1000
# Botella and Peyret (1998).
CONVERGED = {100: (-0.2140424, 0.1795728, -0.2538030), 1000: (-0.3885698, 0.3769447, -0.5270771)}
TUREK_2D1 = {"cd": (5.57, 5.59), "cl": (0.0104, 0.0110), "dp": (0.1172, 0.1176)}
TUREK_2D2 = {"strouhal": (0.295, 0.305), "cd_max": (3.22, 3.24), "cl_max": (0.99, 1.01)}
SHEDDING_PUBLISHED = {"strouhal": 0.164, "cd_mean": 1.34}
# Ours and pimpleFoam's shedding (same scheme) are one answer when St and mean Cd lie this close.
SHEDDING_AGREE = 0.02


def run_ours(build, n, re_, iterations, threads):
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    out = subprocess.run(["taskset", "-c", cores(threads), os.path.join(build, "bench", "flow"), str(n), str(re_),
                          str(iterations)], env=env, check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def simple_foam_pinned(folder, ranks):
    """simpleFoam on `ranks` ranks (decomposed first when more than one), pinned to the
    processors of our run on as many workers: the wall seconds at the end of each of its
    iterations (``foam_stamped``)."""
    pin = f"taskset -c {cores(ranks)} "
    if ranks == 1:
        return foam_stamped(folder, pin + "simpleFoam")[1]
    foam(folder, "decomposePar -force")
    return foam_stamped(folder, pin + f"mpirun --allow-run-as-root --oversubscribe --bind-to none "
                        f"--mca mpi_yield_when_idle 1 -np {ranks} simpleFoam -parallel")[1]


def write_msh(path, n, ny=None, lx=1.0, ly=1.0, names=None, mapping=None):
    """The rectangle lx x ly of n x ny cells as one layer of hexahedra (z 0 .. dz).

    Physical surfaces: the top, the rest of the outline ("walls" by default),
    and the front and back; with `names` = (top, bottom, left, right) each
    side gets its own."""
    ny = ny or n
    dz = min(lx / n, ly / ny)
    names = names or ("lid", "walls", "walls", "walls")
    tags = {}
    for name in list(names) + ["frontAndBack", "fluid"]:
        tags.setdefault(name, len(tags) + 1)
    with open(path, "w") as f:
        f.write(f"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n{len(tags)}\n")
        for name, tag in tags.items():
            f.write(f'{3 if name == "fluid" else 2} {tag} "{name}"\n')
        f.write("$EndPhysicalNames\n$Nodes\n")
        m, my = n + 1, ny + 1
        f.write(f"{2 * m * my}\n")
        lines = []
        for k in range(2):
            for j in range(my):
                y = j * ly / ny
                for i in range(m):
                    x, yy = i * lx / n, y
                    if mapping:
                        x, yy = mapping(x, y)
                    lines.append(f"{1 + i + m * j + m * my * k} {x!r} {yy!r} {k * dz!r}\n")
        f.writelines(lines)
        f.write("$EndNodes\n$Elements\n")

        def v(i, j, k):
            return 1 + i + m * j + m * my * k
        top, bottom, left, right = (tags[x] for x in names)
        fb = tags["frontAndBack"]
        els = []
        for i in range(n):
            els.append((top, (v(i, ny, 0), v(i + 1, ny, 0), v(i + 1, ny, 1), v(i, ny, 1))))
            els.append((bottom, (v(i, 0, 0), v(i + 1, 0, 0), v(i + 1, 0, 1), v(i, 0, 1))))
        for j in range(ny):
            els.append((left, (v(0, j, 0), v(0, j + 1, 0), v(0, j + 1, 1), v(0, j, 1))))
            els.append((right, (v(n, j, 0), v(n, j + 1, 0), v(n, j + 1, 1), v(n, j, 1))))
        for j in range(ny):
            for i in range(n):
                els.append((fb, (v(i, j, 0), v(i, j + 1, 0), v(i + 1, j + 1, 0), v(i + 1, j, 0))))
                els.append((fb, (v(i, j, 1), v(i + 1, j, 1), v(i + 1, j + 1, 1), v(i, j + 1, 1))))
        hexes = [(tags["fluid"], (v(i, j, 0), v(i + 1, j, 0), v(i + 1, j + 1, 0), v(i, j + 1, 0),
                                  v(i, j, 1), v(i + 1, j, 1), v(i + 1, j + 1, 1), v(i, j + 1, 1)))
                 for j in range(ny) for i in range(n)]
        f.write(f"{len(els) + len(hexes)}\n")
        out = []
        for e, (phys, ns) in enumerate(els):
            out.append(f"{e + 1} 3 2 {phys} {phys} " + " ".join(map(str, ns)) + "\n")
        base = len(els)
        for e, (phys, ns) in enumerate(hexes):
            out.append(f"{base + e + 1} 5 2 {phys} {phys} " + " ".join(map(str, ns)) + "\n")
        f.writelines(out)
        f.write("$EndElements\n")


HEADER = "FoamFile {{ version 2.0; format ascii; class {cls}; object {obj}; }}\n"

# Linear solvers of the steady simpleFoam references, as OpenFOAM's own SIMPLEC cases (pitzDaily) set them:
# each outer iteration takes the pressure and the transported fields only part of the way, and a
# field at round-off stops at the absolute tolerance (with tolerance 0, GAMG runs its 1000 cycles
# on every pressure solve once p has converged).
FOAM_P_SOLVER = "solver GAMG; smoother GaussSeidel; tolerance 1e-6; relTol 0.1;"
FOAM_U_SOLVER = "solver smoothSolver; smoother symGaussSeidel; tolerance 1e-5; relTol 0.1;"
# simpleFoam's schemes of the k-omega SST step (both of its cases).
SST_SCHEMES = ("dictionary", "ddtSchemes { default steadyState; }\n"
               "gradSchemes { default Gauss linear; }\n"
               "divSchemes { default none; div(phi,U) bounded Gauss linearUpwind grad(U);\n"
               "  div(phi,k) bounded Gauss upwind; div(phi,omega) bounded Gauss upwind;\n"
               "  div((nuEff*dev2(T(grad(U))))) Gauss linear; }\n"
               "laplacianSchemes { default Gauss linear corrected; }\n"
               "interpolationSchemes { default linear; } snGradSchemes { default corrected; }\n"
               "wallDist { method meshWave; }\n")
# The linear solvers of a run that gives simpleFoam's converged answer: every pressure and
# velocity solve taken to 1e-10 (a relative 0.01), so that the outer iterations settle on the
# answer of the discrete equations instead of creeping towards it.
FOAM_P_TIGHT = "solver GAMG; smoother GaussSeidel; tolerance 1e-10; relTol 0.01;"
FOAM_U_TIGHT = "solver smoothSolver; smoother symGaussSeidel; tolerance 1e-10; relTol 0.01;"
# The goals and checks this run missed, printed at the end (the bench then exits 1).
MISSED = []


def left_out(what):
    """``_skip.left_out``: the bench's helpers found beside this file, also where it is
    imported as ``bench.bench_flow``."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import _skip
    _skip.left_out(what)


def goal_check(met, what):
    """Record ``what`` among the missed goals unless ``met``; the text of the check."""
    if not met:
        MISSED.append(what)
    return "met" if met else "NOT met"


FOAM_SOLVERS_TEXT = ("simpleFoam linear solvers: p GAMG (Gauss-Seidel) to 1e-6 or a relative 0.1; "
                     "U, k, omega smoothSolver (symmetric Gauss-Seidel) to 1e-5 or a relative 0.1")
# simpleFoam's SIMPLEC as its own cases run it: consistent, U relaxed by 0.9, turbulence by 0.9.
FOAM_RELAX = (0.9, 0.9)


def foam_relaxation(relax):
    """fvSolution's relaxation factors of (U, turbulence) relaxation."""
    u, turbulence = relax
    return f"relaxationFactors {{ equations {{ U {u!r}; \".*\" {turbulence!r}; }} fields {{ p 1.0; }} }}\n"


def simple_control(iterations):
    """simpleFoam's controlDict: `iterations` steady iterations, the fields written at the end only."""
    return ("dictionary", f"application simpleFoam; startFrom startTime; startTime 0;\n"
            f"stopAt endTime; endTime {iterations}; deltaT 1; writeControl timeStep;\n"
            f"writeInterval {iterations + 1}; writeFormat binary; runTimeModifiable false;\n")


# simpleFoam's schemes set to our discretisation on skewed meshes (the triangle cavity): least-squares
# gradients (inverse-distance-squared weights, as ours); the velocity gradient limited (cellLimited 1,
# our factors of the diffusion correction's gradient), the linear-upwind one within a quarter of the
# neighbourhood's spread past its bounds (cellLimited 0.8: 1 / 0.8 - 1 = our margin 0.25); the pressure
# gradient Gauss with skew-corrected face values, and the face velocities of the fluxes (HbyA) skew-
# corrected, as our momentum interpolation. On uniform quadrilaterals and hexahedra every skewness is
# zero and the cases keep OpenFOAM's own schemes.
SKEWED_GRADIENTS = ("default leastSquares; grad(p) Gauss skewCorrected linear; grad(U) cellLimited leastSquares 1;"
                    " limitedGrad cellLimited leastSquares 0.8;")
SKEWED_INTERPOLATION = "default linear; flux(HbyA) skewCorrected linear;"


def laminar_simple(iterations, relax, skewed=False):
    """The system files of a laminar simpleFoam case as OpenFOAM's own SIMPLEC cases set it up (with
    ``skewed``: the schemes of SKEWED_GRADIENTS and SKEWED_INTERPOLATION, the rest as before)."""
    gradients = SKEWED_GRADIENTS if skewed else "default Gauss linear;"
    upwind_gradient = "limitedGrad" if skewed else "grad(U)"
    interpolation = SKEWED_INTERPOLATION if skewed else "default linear;"
    return {
        "system/controlDict": simple_control(iterations),
        "system/fvSchemes": ("dictionary", "ddtSchemes { default steadyState; }\n"
                             f"gradSchemes {{ {gradients} }}\n"
                             f"divSchemes {{ default none; div(phi,U) bounded Gauss linearUpwind {upwind_gradient};\n"
                             "  div((nuEff*dev2(T(grad(U))))) Gauss linear; }\n"
                             "laplacianSchemes { default Gauss linear corrected; }\n"
                             f"interpolationSchemes {{ {interpolation} }} snGradSchemes {{ default corrected; }}\n"),
        "system/fvSolution": ("dictionary", "solvers {\n"
                              f"  p {{ {FOAM_P_SOLVER} }}\n"
                              f"  U {{ {FOAM_U_SOLVER} }}\n}}\n"
                              "SIMPLE { consistent yes; nNonOrthogonalCorrectors 0; pRefCell 0; pRefValue 0; }\n"
                              + foam_relaxation(relax)),
    }


def foam_case(folder, n, re_, iterations, mesh=None, relax=FOAM_RELAX):
    os.makedirs(os.path.join(folder, "system"))
    os.makedirs(os.path.join(folder, "constant"))
    os.makedirs(os.path.join(folder, "0"))
    files = {
        **laminar_simple(iterations, relax, skewed=mesh is not None),
        "system/decomposeParDict": ("dictionary", "numberOfSubdomains 8; method simple;\n"
                                    "coeffs { n (4 2 1); }\nsimpleCoeffs { n (4 2 1); delta 0.001; }\n"),
        "constant/transportProperties": ("dictionary", f"transportModel Newtonian; nu {1.0 / re_!r};\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n"
                "boundaryField { lid { type fixedValue; value uniform (1 0 0); }\n"
                "  walls { type noSlip; } frontAndBack { type empty; } }\n"),
        "0/p": ("volScalarField", "dimensions [0 2 -2 0 0 0 0]; internalField uniform 0;\n"
                "boundaryField { lid { type zeroGradient; } walls { type zeroGradient; }\n"
                "  frontAndBack { type empty; } }\n"),
    }
    for name, (cls, body) in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(HEADER.format(cls=cls, obj=os.path.basename(name)) + body)
    if mesh:
        shutil.copy(mesh, os.path.join(folder, "cavity.msh"))
    else:
        write_msh(os.path.join(folder, "cavity.msh"), n)
    foam(folder, "gmshToFoam cavity.msh")
    # The front and back faces become empty patches: a 2D case.
    boundary = os.path.join(folder, "constant", "polyMesh", "boundary")
    text = open(boundary).read()
    text = re.sub(r"(frontAndBack\s*\{\s*type\s+)\w+", r"\1empty", text)
    text = re.sub(r"(walls\s*\{\s*type\s+)\w+", r"\1wall", text)
    text = re.sub(r"(lid\s*\{\s*type\s+)\w+", r"\1wall", text)
    open(boundary, "w").write(text)


def foam_probes(folder, n, pts=None, z=None):
    """Adds probes of U at the two middle columns and rows of cell centres to the case (or at
    the points `pts`, at height z)."""
    h = 1.0 / n
    if pts is None:
        pts = []
        for j in range(n):
            for x in (0.5 - h / 2, 0.5 + h / 2):
                pts.append((x, (j + 0.5) * h))
        for i in range(n):
            for y in (0.5 - h / 2, 0.5 + h / 2):
                pts.append(((i + 0.5) * h, y))
    z = 0.5 * h if z is None else z
    text = " ".join(f"({x!r} {y!r} {z!r})" for x, y in pts)
    with open(os.path.join(folder, "system", "controlDict"), "a") as f:
        f.write("functions { centre { type probes; libs (\"libsampling.so\"); writeControl timeStep;\n"
                f"  writeInterval 1; fields (U); probeLocations ({text}); }} }}\n")


def foam_profiles(folder, n, paired=True):
    """Centreline profiles per iteration from the probes: u on x = 0.5, then v on y = 0.5
    (means of the two probes beside each line, or with paired False the n probes of each line)."""
    import glob
    path = glob.glob(os.path.join(folder, "postProcessing", "centre", "*", "U"))[0]
    out = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        vec = [tuple(map(float, t.split())) for t in re.findall(r"\(([^)]*)\)", line)]
        if paired:
            u = [0.5 * (vec[2 * j][0] + vec[2 * j + 1][0]) for j in range(n)]
            v = [0.5 * (vec[2 * n + 2 * i][1] + vec[2 * n + 2 * i + 1][1]) for i in range(n)]
        else:
            u = [vec[j][0] for j in range(n)]
            v = [vec[n + i][1] for i in range(n)]
        out.append(u + v)
    return out


TRIANGLES = r"""
import sys, gmsh
path, h = sys.argv[1], float(sys.argv[2])
gmsh.initialize()
gmsh.option.setNumber("General.Terminal", 0)
gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
g = gmsh.model.geo
p = [g.addPoint(x, y, 0, h) for x, y in ((0, 0), (1, 0), (1, 1), (0, 1))]
lines = [g.addLine(p[i], p[(i + 1) % 4]) for i in range(4)]
surface = g.addPlaneSurface([g.addCurveLoop(lines)])
g.synchronize()
gmsh.model.setPhysicalName(1, gmsh.model.addPhysicalGroup(1, [lines[2]]), "lid")
gmsh.model.setPhysicalName(1, gmsh.model.addPhysicalGroup(1, [lines[0], lines[1], lines[3]]), "walls")
gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, [surface]), "fluid")
gmsh.model.mesh.generate(2)
gmsh.write(path)
gmsh.finalize()
"""

# Probes of the triangle cavity: 64 points on each centreline (as DIR/bench/flow profile-mesh).
TRI_POINTS = 64


def triangle_meshes(folder, h):
    """The unit cavity meshed with triangles of size h by Gmsh (2D, for ours), and the same
    triangles as one layer of prisms of depth h (for OpenFOAM). Returns both paths and the
    number of triangles."""
    flat = os.path.join(folder, "tri2d.msh")
    subprocess.run([sys.executable, "-c", TRIANGLES, flat, repr(h)], check=True)
    text = open(flat).read()
    names = re.search(r"\$PhysicalNames\n\d+\n(.*?)\$EndPhysicalNames", text, re.S).group(1)
    body = re.search(r"\$Nodes\n\d+\n(.*?)\$EndNodes", text, re.S).group(1).split("\n")
    nodes = [tuple(float(v) for v in line.split()[1:3]) for line in body if line.strip()]
    ids = [int(line.split()[0]) for line in body if line.strip()]
    index = {k: i + 1 for i, k in enumerate(ids)}
    tags = {}
    for line in names.strip().split("\n"):
        dim, tag, name = line.split(maxsplit=2)
        tags[int(tag)] = name.strip('"')
    edges, tris = [], []
    for line in re.search(r"\$Elements\n\d+\n(.*?)\$EndElements", text, re.S).group(1).split("\n"):
        if not line.strip():
            continue
        f = [int(v) for v in line.split()]
        kind, ntags = f[1], f[2]
        phys, vs = f[3], [index[v] for v in f[3 + ntags:]]
        if kind == 1:
            edges.append((tags[phys], vs))
        elif kind == 2:
            tris.append(vs)
    m = len(nodes)
    top = {"lid": 1, "walls": 2, "frontAndBack": 3, "fluid": 4}
    layer = os.path.join(folder, "tri3d.msh")
    with open(layer, "w") as out:
        out.write("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n4\n")
        for name, tag in top.items():
            out.write(f'{3 if name == "fluid" else 2} {tag} "{name}"\n')
        out.write(f"$EndPhysicalNames\n$Nodes\n{2 * m}\n")
        for k in range(2):
            for i, (x, y) in enumerate(nodes):
                out.write(f"{1 + i + k * m} {x!r} {y!r} {k * h!r}\n")
        out.write("$EndNodes\n$Elements\n")
        els = [(3, top[name], (a, b, b + m, a + m)) for name, (a, b) in edges]
        els += [(2, top["frontAndBack"], (a, c, b)) for a, b, c in tris]
        els += [(2, top["frontAndBack"], (a + m, b + m, c + m)) for a, b, c in tris]
        els += [(6, top["fluid"], (a, b, c, a + m, b + m, c + m)) for a, b, c in tris]
        out.write(f"{len(els)}\n")
        for e, (kind, phys, vs) in enumerate(els):
            out.write(f"{e + 1} {kind} 2 {phys} {phys} " + " ".join(map(str, vs)) + "\n")
        out.write("$EndElements\n")
    return flat, layer, len(tris)


def largest(gaps):
    """The largest of ``gaps``; inf where one is not a number (max() passes over a NaN that
    is not first)."""
    gaps = list(gaps)
    return max(gaps) if all(math.isfinite(g) for g in gaps) else math.inf


def profile_gap(a, b):
    """The largest distance of two profiles, point by point; inf where they are not profiles
    of the same points (other lengths, or none) or a value is not a number."""
    if len(a) != len(b) or not len(a):
        return math.inf
    return largest(abs(x - y) for x, y in zip(a, b))


def settled(profiles, distance=1e-4):
    """The number of iterations after which every profile stays within distance of the last
    (a profile holding a value that is not a number is never within it)."""
    last = profiles[-1]
    for k in range(len(profiles) - 1, -1, -1):
        if not largest(abs(a - b) for a, b in zip(profiles[k], last)) <= distance:
            return k + 2
    return 1


def foam(folder, command):
    proc = subprocess.run(["bash", "-c", f". {FOAM_RC} >/dev/null 2>&1; cd {folder} && {command}"],
                          capture_output=True, text=True)
    if proc.returncode != 0:
        raise RuntimeError(f"{command} failed in {folder}:\n{proc.stdout[-2000:]}\n{proc.stderr[-2000:]}")
    return proc.stdout


# The shell's line right before an OpenFOAM command starts (its environment sourced).
FOAM_START = "@@ foam command starts"


def foam_stamped(folder, command):
    """(log, wall seconds from the start of ``command`` at each of its "ExecutionTime" lines,
    read as they come): the wall clock of every iteration or step, as ours is timed. The
    line's own figure is the process's CPU time, which leaves out the time a loaded machine
    or a rank waiting on another kept it from running. The clock starts when the shell has
    sourced OpenFOAM's environment (about 15 ms of its own), right before the command."""
    import time
    t0 = time.perf_counter()
    proc = subprocess.Popen(["bash", "-c", f". {FOAM_RC} >/dev/null 2>&1; cd {folder} && echo {FOAM_START} && "
                             f"{command}"], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, bufsize=1)
    lines, stamps = [], []
    for line in proc.stdout:
        if line.rstrip("\n") == FOAM_START and not lines:
            t0 = time.perf_counter()
            continue
        if line.startswith("ExecutionTime = "):
            stamps.append(time.perf_counter() - t0)
        lines.append(line)
    log = "".join(lines)
    if proc.wait() != 0:
        raise RuntimeError(f"{command} failed in {folder}:\n{log[-4000:]}")
    return log, stamps


def per_cell_row(ours, ref, count, cells):
    """The simpleFoam part of a per-cell-and-iteration row: its time ``ref`` over ``count``
    iterations on ``cells`` cells beside ours. After a fixed number of iterations the two
    codes' flows differ, so the row gives no ratio: the converged section's time to the
    same answer judges the speed."""
    if (ours["iterations"], ours["cells"]) != (count, cells):
        return (f"  simpleFoam {ref:.3e} over {count} iterations, ours {ours['iterations']} on "
                f"{ours['cells']} cells: not the same run")
    return f"  simpleFoam {ref:.3e} (answers not yet alike: no ratio)"


def foam_seconds(stamps, cells):
    """Wall seconds per cell and iteration of a run's ``foam_stamped`` stamps, the first
    iteration left out as ours leaves it out; and the iterations it ran."""
    if len(stamps) < 2:
        raise RuntimeError("simpleFoam printed fewer than two iterations")
    return (stamps[-1] - stamps[0]) / (cells * (len(stamps) - 1)), len(stamps)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", nargs="*",
                    choices=["cavity", "converged", "memory", "speed", "channel", "cylinder", "shedding", "compressible",
                             "dambreak"])
    ap.add_argument("--repeat", type=int, default=2,
                    help="runs of each code in turn in the dam break and compressible rows (the fastest kept)")
    ap.add_argument("--case", nargs="*", choices=list(CONVERGED_CASES),
                    help="cases of the time-to-converged section (default: all)")
    args = ap.parse_args()

    allowed = len(os.sched_getaffinity(0))
    if allowed < 8:
        print(f"{allowed} processors allowed to this process: the runs of more threads or ranks than that share "
              "them (both codes alike)")
    sections = args.only or ["cavity", "converged", "memory", "speed", "channel", "cylinder", "shedding", "compressible",
                             "dambreak"]
    if "cavity" in sections:
        cavity_accuracy(args)
    if "converged" in sections:
        cavity_converged(args)
    if "memory" in sections:
        cavity_memory(args)
    if "speed" in sections:
        cavity_speed(args)
    if "channel" in sections:
        channel(args)
    if "cylinder" in sections:
        cylinder(args)
    if "shedding" in sections:
        shedding(args)
    if "compressible" in sections:
        compressible(args)
    if "dambreak" in sections:
        dambreak(args)
    if MISSED:
        print("\nmissed: " + "; ".join(MISSED))
        return 1
    return 0


# The largest deviation of the cavity's centreline extrema from the grid-converged values, in per cent.
GOAL_CAVITY = 2.0


def cavity_accuracy(args):
    print("cavity 128 x 128 against Ghia, Ghia and Shin (1982) and grid-converged values")
    print(f"{'Re':>6} {'':>6} {'ours':>9} {'Ghia':>9} {'dev %':>7} {'conv.':>9} {'dev %':>7}")
    for re_ in (100, 1000):
        r = run_ours(args.build, 128, re_, 0, 8)
        for key, ref, conv in zip(("u_min", "v_max", "v_min"), GHIA[re_], CONVERGED[re_]):
            dev = 100 * (r[key] / conv - 1)
            met = goal_check(abs(dev) <= GOAL_CAVITY,
                             f"cavity Re {re_}: {key} within {GOAL_CAVITY:g} % of the grid-converged value")
            print(f"{re_:>6} {key:>6} {r[key]:>9.5f} {ref:>9.5f} {100 * (r[key] / ref - 1):>7.2f} "
                  f"{conv:>9.5f} {dev:>7.2f}  goal {GOAL_CAVITY:g} %: {met}")
        print(f"{'':>6} {r['iterations']} iterations, {r['run_s']:.1f} s, converged {r['converged']}")
        if not r["converged"]:
            goal_check(False, f"cavity Re {re_}: the run did not converge")


def cavity_speed(args):
    n = 300 if args.quick else 1000
    iterations = 10 if args.quick else 20
    print(f"\ncavity {n} x {n}: seconds per cell and outer iteration over {iterations} iterations")
    have_foam = os.path.exists(FOAM_RC)
    folder = tempfile.mkdtemp(prefix="qor-bench-flow-")
    try:
        if have_foam:
            foam_case(folder, n, 1000, iterations)
            print(FOAM_SOLVERS_TEXT)
        for workers in (1, 8):
            ours = run_ours(args.build, n, 1000, iterations, workers)
            line = f"{workers} worker(s): ours {ours['s_per_cell_iter']:.3e}"
            if have_foam:
                ref, count = foam_seconds(simple_foam_pinned(folder, workers), n * n)
                line += per_cell_row(ours, ref, count, n * n)
            print(line, flush=True)
        if not have_foam:
            print("OpenFOAM not installed (scripts/install-deps --bench): no simpleFoam beside ours")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# Outer iterations of the memory section's runs: every structure of both codes is built by then.
MEMORY_ITERATIONS = 30
# The user's call of the memory section (argv: bench folder, build, n, outer iterations): the
# build's module, the cube cavity as a script builds it.
USER_MEMORY_CALL = (
    "import sys; sys.path.insert(0, sys.argv[1]); from _default_call import _import_package; "
    "_import_package(sys.argv[2]); from qorvane import Flow, Mesh; n = int(sys.argv[3]); "
    "f = Flow(Mesh.cuboid(1, 1, 1, n, n, n, element=\"hex8\"), density=1.0, viscosity=0.01); "
    "f.wall(\"top\", velocity=[1, 0, 0]); f.settings(max_iter=int(sys.argv[4])); f.solve(report_every=0)")


def peak_mb(command, folder):
    """Runs ``command`` (a shell text, OpenFOAM's environment loaded, in ``folder``) with every
    process it names under ``/usr/bin/time -a -o FILE`` (the placeholder ``{time}``); the peak
    resident megabytes of each such process, in the order they ended."""
    record = os.path.join(folder, "peak-rss.txt")
    if os.path.exists(record):
        os.remove(record)
    foam(folder, command.format(time=f"/usr/bin/time -a -f %M -o {record}"))
    with open(record) as f:
        return [int(line) / 1024.0 for line in f if line.strip().isdigit()]


def cavity_memory(args):
    """Peak resident memory of both codes on the cube cavity, each in its own process."""
    n = 24 if args.quick else 64
    flow = os.path.join(os.path.abspath(args.build), "bench", "flow")
    have_foam = os.path.exists(FOAM_RC)
    print(f"\npeak resident memory, cube cavity {n} x {n} x {n} Re 100, {MEMORY_ITERATIONS} outer iterations",
          flush=True)
    folder = tempfile.mkdtemp(prefix="qor-bench-flow-")
    try:
        ours = {}
        for workers in (1, 4):
            ours[workers] = peak_mb(f"QORVANE_THREADS={workers} taskset -c {cores(workers)} {{time}} {flow} "
                                    f"profile-3d {n} 100 {MEMORY_ITERATIONS} >/dev/null", folder)[0]
            print(f"  ours on {workers} thread(s): {ours[workers]:.0f} MB ({load()})", flush=True)
        # The user's call on the same case: Flow(...).solve() in a Python process of its own.
        user = {}
        for workers in (1, 4):
            user[workers] = peak_mb(f"QORVANE_THREADS={workers} taskset -c {cores(workers)} {{time}} "
                                    f"{sys.executable} -c '{USER_MEMORY_CALL}' {HERE} "
                                    f"{os.path.abspath(args.build)} {n} {MEMORY_ITERATIONS} >/dev/null", folder)[0]
            print(f"  the user's Flow(...).solve() on {workers} thread(s): {user[workers]:.0f} MB "
                  f"({user[workers] - ours[workers]:+.0f} MB: the interpreter, NumPy and the Mesh object; "
                  f"{load()})", flush=True)
        if not have_foam:
            print("OpenFOAM not installed (scripts/install-deps --bench): no reference, goal "
                  f"{goal_check(False, f'cube cavity {n}^3 peak memory: no OpenFOAM')}")
            return
        case = os.path.join(folder, "case")
        box_case(case, n, 100, MEMORY_ITERATIONS, FOAM_RELAX)
        serial = peak_mb(f"taskset -c {cores(1)} {{time}} simpleFoam >/dev/null", case)[0]
        print(f"  simpleFoam serial: {serial:.0f} MB ({load()})", flush=True)
        with open(os.path.join(case, "system", "decomposeParDict"), "w") as f:
            f.write(HEADER.format(cls="dictionary", obj="decomposeParDict") +
                    "numberOfSubdomains 4; method simple;\nsimpleCoeffs { n (2 2 1); delta 0.001; }\n")
        foam(case, "decomposePar -force >/dev/null")
        ranks = peak_mb(f"taskset -c {cores(4)} mpirun --allow-run-as-root --oversubscribe --bind-to none "
                        f"--mca mpi_yield_when_idle 1 -np 4 {{time}} simpleFoam -parallel >/dev/null", case)
        print(f"  simpleFoam on 4 ranks: largest rank {max(ranks):.0f} MB, all {len(ranks)} ranks "
              f"{sum(ranks):.0f} MB ({load()})", flush=True)
        # Ratios at equal processors only: 1 thread against the serial run, 4 threads against
        # the 4 ranks' sum (the whole run's memory on 4 processors); the goal also holds the
        # 4-thread peak to the serial simpleFoam's, as a limit without a ratio.
        anchor = {1: (serial, "simpleFoam serial"), 4: (sum(ranks), "simpleFoam on 4 ranks (all ranks)")}
        for who, peaks, what in (("ours", ours, "peak memory"), ("the user's call", user,
                                                                  "peak memory of the user call")):
            for workers in (1, 4):
                base, name = anchor[workers]
                ratio = peaks[workers] / base
                suffix = "" if workers == 1 else " against 4 ranks"
                print(f"  {who} on {workers} thread(s) / {name}: {ratio:.2f} (goal <= 1: "
                      f"{goal_check(ratio <= 1, f'cube cavity {n}^3 {what} on {workers} thread(s){suffix}')})",
                      flush=True)
            print(f"  {who} on 4 thread(s): {peaks[4]:.0f} MB, at most simpleFoam serial's {serial:.0f} MB: "
                  f"{goal_check(peaks[4] <= serial, f'cube cavity {n}^3 {what} on 4 thread(s)')}", flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def cores(count):
    """The first `count` processors this process may run on, as a taskset list: both codes of a
    side-by-side run are pinned to the same ones."""
    allowed = sorted(os.sched_getaffinity(0))
    return ",".join(str(c) for c in allowed[:count])


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


# Cases of the time-to-converged section by name (--case): kind, cells per side (quad, hex), Re.
CONVERGED_CASES = {"128-re100": ("quad", 128, 100), "128-re1000": ("quad", 128, 1000),
                   "triangles": ("tri", 0, 100), "3d-64": ("hex", 64, 100), "step": ("step", 0, 36000),
                   "64-re100": ("quad", 64, 100), "3d-24": ("hex", 24, 100)}
CONVERGED_DEFAULT = ["128-re100", "128-re1000", "triangles", "3d-64", "step"]
CONVERGED_QUICK = ["64-re100", "3d-24"]
# The cases whose time to the settled profile has the goal GOAL_RATIO (the 2D and 3D cavities), and
# the one whose speed-up on 4 threads has the goal GOAL_SPEEDUP.
RATIO_GOAL_KINDS = ("quad", "tri", "hex")
GOAL_RATIO, GOAL_SPEEDUP = 0.25, 3.0
# Outer iterations at most of our runs (to a residual of 1e-10 before): the 3D cavity and the
# step are settled to far below the 1e-4 of the profiles long before.
MAX_ITER = {"quad": 20000, "tri": 20000, "hex": 1500, "step": 6000}

# Why the two codes' converged answers differ where they do (see the module's text).
ANSWERS_DIFFER = {
    "hex": "simpleFoam's laminar stress adds div(nu dev2(T(grad(U)))), zero for a divergence-free field "
           "of uniform viscosity but not on the grid; with it ours came within 5.1e-5 of simpleFoam at 24^3 "
           "(2.05e-3 without), and without it ours is the nearer to the finer grid's answer (24^3: 1.16e-2 "
           "against 1.36e-2)",
    "step": "our linear-upwind gradients are limited, simpleFoam's not (the models are the same): without the "
            "limiter ours lay 1.8e-4 from simpleFoam's tight run of 2400 iterations, 3.6e-4 with it, where that "
            "run itself may still move by 3.3e-4",
    "tri": "simpleFoam's laminar stress adds div(nu dev2(T(grad(U)))), the schemes being the same (set "
           "to ours: SKEWED_GRADIENTS, SKEWED_INTERPOLATION); with it ours came within 1.07e-4 of simpleFoam, "
           "and it moves the answer away from the grid-converged one (ours 4.6e-4 off, with the term 6.7e-4)",
}

# Size of the triangles of the triangle cavity (5828 triangles).
TRI_SIZE = 0.02

# The backward-facing step of height 1 (Re_h 36,000): inlet channel y 1..9 from x = -10, the
# step face at x = 0, the outlet at x = 30, walls at y = 0 (x > 0), y = 1 (x < 0) and y = 9; a
# tensor grid whose first cell is 1e-3 at every wall, growing by at most 1.15 in y; in x 2e-3
# growing by 1.08 downstream of the step and 2e-2 growing by 1.15 upstream. The profiles: u at
# the cell centres of the columns nearest to STEP_STATIONS and of the first row along the bottom
# wall (which gives the reattachment length).
STEP_STATIONS = (1.0, 2.0, 4.0, 6.0, 8.0, 12.0)
STEP_LAYER = 0.01  # depth of the one layer of hexahedra for OpenFOAM


def graded(first, ratio, length):
    """Spacings from `first` growing by at most `ratio` that fill `length` (the ratio lowered so
    that a whole number of cells fits)."""
    n = math.ceil(math.log(1 + length * (ratio - 1) / first) / math.log(ratio))
    lo, hi = 1.0, ratio
    for _ in range(200):
        r = 0.5 * (lo + hi)
        lo, hi = (r, hi) if first * (r ** n - 1) / (r - 1) < length else (lo, r)
    d = [first * r ** i for i in range(n)]
    return [x * length / sum(d) for x in d]


def step_grid(wall_cell=(1e-3, 1.15)):
    """The grid lines of the step in x and in y; in y the first cell and growth `wall_cell`."""
    def walls_at_both_ends(a, b):
        d = graded(wall_cell[0], wall_cell[1], (b - a) / 2)
        ys = [a]
        for h in d + d[::-1]:
            ys.append(ys[-1] + h)
        ys[-1] = b
        return ys
    xs = [0.0]
    for h in graded(2e-2, 1.15, 10.0):
        xs.append(xs[-1] - h)
    xs = xs[::-1]
    xs[0] = -10.0
    for h in graded(2e-3, 1.08, 30.0):
        xs.append(xs[-1] + h)
    xs[-1] = 30.0
    ys = walls_at_both_ends(0.0, 1.0)[:-1] + walls_at_both_ends(1.0, 9.0)
    return xs, ys


def step_sides(node, nx, ny, i0, j0):
    """The step's boundary edges by patch, as node pairs of the nx x ny grid (``node(i, j)``
    numbers its points); the step's corner is grid point (i0, j0)."""
    return {"inlet": [(node(0, j), node(0, j + 1)) for j in range(j0, ny - 1)],
            "outlet": [(node(nx - 1, j), node(nx - 1, j + 1)) for j in range(ny - 1)],
            "top": [(node(i, ny - 1), node(i + 1, ny - 1)) for i in range(nx - 1)],
            "lower": [(node(i, j0), node(i + 1, j0)) for i in range(i0)],
            "step": [(node(i0, j), node(i0, j + 1)) for j in range(j0)],
            "bottom": [(node(i, 0), node(i + 1, 0)) for i in range(i0, nx - 1)]}


def write_step_msh(path, layer, wall_cell=(1e-3, 1.15)):
    """The step's quadrilaterals in MSH 2.2 (2D, for ours), or with `layer` one layer of hexahedra
    with the front and back "frontAndBack" (for OpenFOAM). Patches: inlet, outlet, and the walls
    top, lower, step, bottom."""
    xs, ys = step_grid(wall_cell)
    nx, ny = len(xs), len(ys)
    i0, j0 = xs.index(0.0), ys.index(1.0)
    node = lambda i, j: 1 + j + ny * i
    m = nx * ny
    names = ["inlet", "outlet", "top", "lower", "step", "bottom"] + (["frontAndBack"] if layer else [])
    tags = {name: t + 1 for t, name in enumerate(names)}
    tags["fluid"] = len(tags) + 1
    sides = step_sides(node, nx, ny, i0, j0)
    quads = [(node(i, j), node(i + 1, j), node(i + 1, j + 1), node(i, j + 1))
             for i in range(nx - 1) for j in range(ny - 1) if i >= i0 or j >= j0]
    els = []
    for name, edges in sides.items():
        for a, b in edges:
            els.append((3, tags[name], (a, b, b + m, a + m)) if layer else (1, tags[name], (a, b)))
    if layer:
        for q in quads:
            els.append((3, tags["frontAndBack"], (q[0], q[3], q[2], q[1])))
            els.append((3, tags["frontAndBack"], tuple(v + m for v in q)))
        els += [(5, tags["fluid"], q + tuple(v + m for v in q)) for q in quads]
    else:
        els += [(3, tags["fluid"], q) for q in quads]
    dim = 3 if layer else 2
    with open(path, "w") as f:
        f.write(f"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n{len(tags)}\n")
        for name, t in tags.items():
            f.write(f'{dim if name == "fluid" else dim - 1} {t} "{name}"\n')
        f.write(f"$EndPhysicalNames\n$Nodes\n{m * (2 if layer else 1)}\n")
        f.writelines(f"{node(i, j) + k * m} {xs[i]!r} {ys[j]!r} {k * STEP_LAYER!r}\n"
                     for k in range(2 if layer else 1) for i in range(nx) for j in range(ny))
        f.write(f"$EndNodes\n$Elements\n{len(els)}\n")
        f.writelines(f"{e + 1} {kind} 2 {phys} {phys} " + " ".join(map(str, vs)) + "\n"
                     for e, (kind, phys, vs) in enumerate(els))
        f.write("$EndElements\n")
    return len(quads)


def step_points(wall_cell=(1e-3, 1.15)):
    """The profile points of the step: the cell centres of the stations' columns (bottom to top),
    then those of the first row along the bottom wall."""
    xs, ys = step_grid(wall_cell)
    xc = [0.5 * (a + b) for a, b in zip(xs, xs[1:])]
    yc = [0.5 * (a + b) for a, b in zip(ys, ys[1:])]
    pts = []
    for x in STEP_STATIONS:
        i = min(range(len(xc)), key=lambda i: abs(xc[i] - x))
        pts += [(xc[i], y) for y in yc]
    return pts + [(x, yc[0]) for x in xc if x > 0]


def reattachment(profile, wall_cell=(1e-3, 1.15)):
    """x_r / h: where u along the bottom wall (the last part of a step profile) turns positive
    for good past x = 0.5, between the cell centres."""
    pts = step_points(wall_cell)
    first = len(pts) - sum(1 for x, y in pts if y == pts[-1][1] and x > 0)
    xb, ub = [x for x, _ in pts[first:]], profile[first:]
    found = [xb[i] - ub[i] * (xb[i + 1] - xb[i]) / (ub[i + 1] - ub[i])
             for i in range(len(xb) - 1) if ub[i] < 0 <= ub[i + 1] and xb[i] > 0.5]
    return found[-1] if found else float("nan")


def step_case(folder, iterations, relax, wall_cell=(1e-3, 1.15)):
    """simpleFoam with k-omega SST and resolved walls on the step (write_step_msh)."""
    nu = 1 / 36000
    k_in = 1.5 * 0.05 ** 2
    om_in = k_in / (10 * nu)
    walls = '"(top|lower|step|bottom)" { type %s; %s }'
    write_case(folder, {
        "system/controlDict": simple_control(iterations),
        "system/fvSchemes": SST_SCHEMES,
        "system/fvSolution": ("dictionary", "solvers {\n"
                              f"  p {{ {FOAM_P_SOLVER} }}\n"
                              f"  \"(U|k|omega)\" {{ {FOAM_U_SOLVER} }}\n}}\n"
                              "SIMPLE { consistent yes; nNonOrthogonalCorrectors 0; }\n" + foam_relaxation(relax)),
        "constant/transportProperties": ("dictionary", f"transportModel Newtonian; nu {nu!r};\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType RAS; RAS { RASModel kOmegaSST; "
                                          "turbulence on; printCoeffs off; }\n"),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n"
                "boundaryField { inlet { type fixedValue; value uniform (1 0 0); }\n"
                f"  outlet {{ type zeroGradient; }} {walls % ('noSlip', '')} frontAndBack {{ type empty; }} }}\n"),
        "0/p": ("volScalarField", "dimensions [0 2 -2 0 0 0 0]; internalField uniform 0;\n"
                "boundaryField { inlet { type zeroGradient; } outlet { type fixedValue; value uniform 0; }\n"
                f"  {walls % ('zeroGradient', '')} frontAndBack {{ type empty; }} }}\n"),
        "0/k": ("volScalarField", f"dimensions [0 2 -2 0 0 0 0]; internalField uniform {k_in!r};\n"
                f"boundaryField {{ inlet {{ type fixedValue; value uniform {k_in!r}; }}\n"
                f"  outlet {{ type zeroGradient; }} {walls % ('fixedValue', 'value uniform 0;')}\n"
                "  frontAndBack { type empty; } }\n"),
        "0/omega": ("volScalarField", f"dimensions [0 0 -1 0 0 0 0]; internalField uniform {om_in!r};\n"
                    f"boundaryField {{ inlet {{ type fixedValue; value uniform {om_in!r}; }}\n"
                    f"  outlet {{ type zeroGradient; }} "
                    f"{walls % ('omegaWallFunction', 'value uniform ' + repr(om_in) + ';')}\n"
                    "  frontAndBack { type empty; } }\n"),
        "0/nut": ("volScalarField", "dimensions [0 2 -1 0 0 0 0]; internalField uniform 0;\n"
                  "boundaryField { inlet { type calculated; value uniform 0; }\n"
                  "  outlet { type calculated; value uniform 0; } "
                  f"{walls % ('nutLowReWallFunction', 'value uniform 0;')}\n"
                  "  frontAndBack { type empty; } }\n"),
    })
    write_step_msh(os.path.join(folder, "step.msh"), True, wall_cell)
    foam(folder, "gmshToFoam step.msh")
    set_types(folder, {"frontAndBack": "empty", "top": "wall", "lower": "wall", "step": "wall", "bottom": "wall"})


def box_case(folder, n, re_, iterations, relax):
    """simpleFoam on the cube cavity of n^3 hexahedra (blockMesh: the grid of our cuboid), its lid
    the face y = 1 moving along x."""
    write_case(folder, {
        **laminar_simple(iterations, relax),
        "system/blockMeshDict": ("dictionary", "convertToMeters 1;\n"
                                 "vertices ((0 0 0) (1 0 0) (1 1 0) (0 1 0) (0 0 1) (1 0 1) (1 1 1) (0 1 1));\n"
                                 f"blocks (hex (0 1 2 3 4 5 6 7) ({n} {n} {n}) simpleGrading (1 1 1));\n"
                                 "boundary ( lid { type wall; faces ((3 7 6 2)); }\n"
                                 "  walls { type wall; faces ((0 4 7 3) (2 6 5 1) (1 5 4 0) (0 3 2 1) (4 5 6 7)); } );\n"),
        "constant/transportProperties": ("dictionary", f"transportModel Newtonian; nu {1.0 / re_!r};\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n"
                "boundaryField { lid { type fixedValue; value uniform (1 0 0); } walls { type noSlip; } }\n"),
        "0/p": ("volScalarField", "dimensions [0 2 -2 0 0 0 0]; internalField uniform 0;\n"
                "boundaryField { lid { type zeroGradient; } walls { type zeroGradient; } }\n"),
    })
    foam(folder, "blockMesh")


def box_points(n):
    """The probes of the cube cavity: the four cell centres around x = z = 0.5 at each height,
    then the four around y = z = 0.5 at each x (as DIR/bench/flow profile-3d averages them)."""
    c = [(i + 0.5) / n for i in range(n)]
    h = n // 2
    around = [(c[a], c[b]) for a in (h - 1, h) for b in (h - 1, h)]
    return ([(a, y, b) for y in c for a, b in around] + [(x, a, b) for x in c for a, b in around])


def foam_probe_vectors(folder):
    """The probed U of every iteration: a list of vectors per iteration."""
    import glob
    path = glob.glob(os.path.join(folder, "postProcessing", "centre", "*", "U"))[0]
    out = []
    for line in open(path):
        if line.startswith("#") or not line.strip():
            continue
        out.append([tuple(map(float, t.split())) for t in re.findall(r"\(([^)]*)\)", line)])
    return out


def foam_probes_at(folder, points):
    """A probes function object of U at the points (x, y, z)."""
    text = " ".join(f"({x!r} {y!r} {z!r})" for x, y, z in points)
    with open(os.path.join(folder, "system", "controlDict"), "a") as f:
        f.write("functions { centre { type probes; libs (\"libsampling.so\"); writeControl timeStep;\n"
                f"  writeInterval 1; fields (U); probeLocations ({text}); }} }}\n"
                # the probes' text at 6 digits rounds the profiles to 1e-6, too coarse to judge a
                # change of 1e-5 over a run's last tenth; the fields are written in binary
                "writePrecision 12;\n")


def profile_of(kind, n, vectors):
    """A probed iteration's profile, as DIR/bench/flow reduces the same cells."""
    if kind == "quad":
        return ([0.5 * (vectors[2 * j][0] + vectors[2 * j + 1][0]) for j in range(n)] +
                [0.5 * (vectors[2 * n + 2 * i][1] + vectors[2 * n + 2 * i + 1][1]) for i in range(n)])
    if kind == "hex":
        return ([0.25 * sum(v[0] for v in vectors[4 * j:4 * j + 4]) for j in range(n)] +
                [0.25 * sum(v[1] for v in vectors[4 * n + 4 * i:4 * n + 4 * i + 4]) for i in range(n)])
    if kind == "tri":
        return [v[0] for v in vectors[:TRI_POINTS]] + [v[1] for v in vectors[TRI_POINTS:]]
    return [v[0] for v in vectors]


def foam_run(folder, kind, n, re_, iterations, ranks, relax, tri_mesh=None, tight=False):
    """simpleFoam on a case of the time-to-converged section, ``iterations`` outer iterations
    on ``ranks`` processors (with ``tight``: the linear solvers FOAM_P_TIGHT and FOAM_U_TIGHT):
    the profiles after every iteration and the wall seconds at each from its start
    (``foam_stamped``: start-up included, decomposePar not)."""
    if kind == "quad":
        foam_case(folder, n, re_, iterations, relax=relax)
        h = 1.0 / n
        points = [(x, (j + 0.5) * h, 0.5 * h) for j in range(n) for x in (0.5 - h / 2, 0.5 + h / 2)]
        points += [((i + 0.5) * h, y, 0.5 * h) for i in range(n) for y in (0.5 - h / 2, 0.5 + h / 2)]
    elif kind == "tri":
        foam_case(folder, 0, re_, iterations, tri_mesh, relax=relax)
        k = TRI_POINTS
        points = [(0.5, (j + 0.5) / k, 0.5 * TRI_SIZE) for j in range(k)]
        points += [((i + 0.5) / k, 0.5, 0.5 * TRI_SIZE) for i in range(k)]
    elif kind == "hex":
        box_case(folder, n, re_, iterations, relax)
        points = box_points(n)
    else:
        step_case(folder, iterations, relax)
        points = [(x, y, 0.5 * STEP_LAYER) for x, y in step_points()]
    if tight:
        path = os.path.join(folder, "system", "fvSolution")
        with open(path) as f:
            text = f.read()
        if FOAM_P_SOLVER not in text or FOAM_U_SOLVER not in text:
            raise RuntimeError(f"{path} does not hold the linear solvers to tighten")
        with open(path, "w") as f:
            f.write(text.replace(FOAM_P_SOLVER, FOAM_P_TIGHT).replace(FOAM_U_SOLVER, FOAM_U_TIGHT))
    foam_probes_at(folder, points)
    split = {"quad": f"({max(ranks // 2, 1)} {2 if ranks > 1 else 1} 1)", "tri": f"({max(ranks // 2, 1)} "
             f"{2 if ranks > 1 else 1} 1)", "hex": f"({max(ranks // 2, 1)} {2 if ranks > 1 else 1} 1)",
             "step": f"({ranks} 1 1)"}[kind]
    pin = f"taskset -c {cores(ranks)} "
    if ranks == 1:
        _, stamps = foam_stamped(folder, pin + "simpleFoam")
    else:
        with open(os.path.join(folder, "system", "decomposeParDict"), "w") as f:
            f.write(HEADER.format(cls="dictionary", obj="decomposeParDict") +
                    f"numberOfSubdomains {ranks}; method simple;\nsimpleCoeffs {{ n {split}; delta 0.001; }}\n")
        foam(folder, "decomposePar -force")
        # Idle ranks yield their processor: a rank that spins for its messages on a shared
        # processor holds up the one it waits for (a loaded machine took 40 times as long).
        _, stamps = foam_stamped(folder, pin + f"mpirun --allow-run-as-root --oversubscribe --bind-to none "
                                 f"--mca mpi_yield_when_idle 1 -np {ranks} simpleFoam -parallel")
    profiles = [profile_of(kind, n, v) for v in foam_probe_vectors(folder)]
    return profiles, stamps


# A run has settled when its profiles would move by at most FOAM_SETTLED from its last
# iteration on: their change over the run's last tenth plus what the same rate of convergence
# leaves (from the change over the tenth before).
FOAM_SETTLED = 1e-5
# Outer iterations at most of one simpleFoam run of the time-to-converged section: a run that has
# not settled is run again from the start at twice the length, up to this cap.
FOAM_CAP = {"quad": 20000, "tri": 20000, "hex": 4800, "step": 20000}


def drift(profiles):
    """How far a run's profiles may still move from its last one: the change over its last
    tenth, plus the geometric remainder at the rate of that change against the tenth before's
    (unbounded where the change does not shrink)."""
    m = max(len(profiles) // 10, 1)
    last = profiles[-1]
    creep = largest(abs(a - b) for a, b in zip(profiles[max(len(profiles) - 1 - m, 0)], last))
    if creep <= 1e-3 * FOAM_SETTLED:
        return creep  # round-off: the change no longer shrinks
    if len(profiles) <= 2 * m:
        return math.inf
    before = largest(abs(a - b) for a, b in zip(profiles[-1 - 2 * m], profiles[-1 - m]))
    q = creep / before if before > 0 else math.inf
    return creep + creep * q / (1 - q) if q < 1 else math.inf


def foam_until_settled(kind, n, re_, iterations, ranks, relax, tri_mesh=None, tight=False, answer=None):
    """simpleFoam's runs of a case, each from the start, the first of ``iterations`` iterations,
    then twice as many until one has settled (``drift`` at most FOAM_SETTLED) or, given
    ``answer``, stays within 1e-4 of it to its end, or the run had the case's FOAM_CAP
    iterations: (the last run's profiles and seconds, the lengths of the runs)."""
    cap = FOAM_CAP[kind]
    length, lengths = min(iterations, cap), []
    while True:
        folder = tempfile.mkdtemp(prefix="qor-bench-flow-")
        try:
            profiles, secs = foam_run(folder, kind, n, re_, length, ranks, relax, tri_mesh, tight=tight)
        finally:
            shutil.rmtree(folder, ignore_errors=True)
        lengths.append(len(profiles))
        done = drift(profiles) <= FOAM_SETTLED or (answer is not None and reached(profiles, answer)[0] is not None)
        if done or length >= cap:
            return profiles, secs, lengths
        length = min(2 * length, cap)


def foam_answer(kind, n, re_, iterations, tri_mesh=None):
    """simpleFoam's converged answer of a case: its tight run on 4 ranks at its own relaxation,
    run as long as it takes to settle (``foam_until_settled``); (the answer, the run's
    iterations, its seconds until its profiles stayed within 1e-4 of its last one and those
    iterations, how far it may still move (``drift``), the lengths of the runs)."""
    profiles, secs, lengths = foam_until_settled(kind, n, re_, iterations, 4, FOAM_RELAX, tri_mesh, tight=True)
    k = settled(profiles)
    return profiles[-1], len(profiles), secs[min(k, len(secs)) - 1], k, drift(profiles), lengths


def reached(profiles, answer, distance=1e-4):
    """The number of iterations after which every profile stays within ``distance`` of
    ``answer``; None when the last one is not within it; with the closest distance met."""
    gaps = [profile_gap(p, answer) for p in profiles]
    closest = min(gaps)
    for k in range(len(gaps) - 1, -1, -1):
        if gaps[k] > distance:
            return (k + 2 if k + 1 < len(gaps) else None), closest
    return 1, closest


# Where the two codes' converged answers differ by a term one of them carries (ANSWERS_DIFFER), the
# grid-converged answer they are judged against, ours on a finer grid: the triangle cavity's on
# squares of GRID_REFERENCE["tri"] cells a side (the two codes' 128 x 128 answers agree within
# 1e-4) at the probe cells' centres (bench/_flow_reference.py), the cube cavity's on hexahedra of
# half the size (the mean of the two finer cells beside each probe). A ratio counts where ours lies
# at most as far from it as simpleFoam's (its own error, a third of the distance of the two grids:
# second order, is printed beside). The cube's finer grid is ours alone: the term that tells the two
# codes apart shrinks with the grid (2.0e-3 at 24^3, 1.7e-4 at 64^3), well below the grid errors
# judged (1.2e-2 and 1.4e-2 at 24^3).
GRID_REFERENCE = {"tri": (128, 256), "hex": None}


def grid_reference(args, kind, n, re_, files, ours):
    """The profile of the grid-converged answer of a case (GRID_REFERENCE) at its probes, and its
    own error; ``ours``: our converged profile of the case."""
    if kind == "hex":
        fine = ours_settled(args, kind, 2 * n, re_, 4, None, files)
        if not fine["converged"]:
            raise RuntimeError(f"the {2 * n}^3 reference cavity did not converge")
        f = fine["profile"]
        reference = [0.5 * (f[2 * k] + f[2 * k + 1]) for k in range(len(f) // 2)]
        error = profile_gap(ours, reference) / 3
        print(f"    grid-converged answer: ours on {2 * n}^3 hexahedra ({fine['total_iterations']} iterations, "
              f"{fine['seconds']:.1f} s on 4 threads), {3 * error:.1e} from ours (its own error about "
              f"{error:.1e}; {fine['load']})", flush=True)
        return reference, error
    import _flow_reference
    coarse, fine = GRID_REFERENCE[kind]
    out = _flow_reference.run(args.build, files[kind], re_, (coarse, fine), cores(4), 4)
    error = profile_gap(out[str(coarse)], out[str(fine)]) / 3
    print(f"    grid-converged answer: ours on {fine} x {fine} squares at the probe cells' centres, "
          f"{3 * error:.1e} from {coarse} x {coarse} (its own error about {error:.1e}; {load()})", flush=True)
    return out[str(fine)], error


def equally_near(ours, theirs, grid):
    """Whether our converged profile lies at most as far from the grid-converged one as
    simpleFoam's; printed. Strictly: the reference's own error often exceeds the two codes'
    distance (and the cube's reference is ours), so a margin of it would let every row count."""
    reference, error = grid
    mine, other = profile_gap(ours, reference), profile_gap(theirs, reference)
    # a reference (or a profile) that holds a value that is not a number judges nothing
    near = math.isfinite(mine) and math.isfinite(other) and mine <= other
    print(f"    from the grid-converged answer: ours {mine:.1e}, simpleFoam's {other:.1e}: "
          + ("ours is at least as near, the ratios count" if near else "ours is the farther, no ratios"),
          flush=True)
    return near


def ours_settled(args, kind, n, re_, workers, alpha_u, files, max_iter=None):
    """DIR/bench/flow on a case of the time-to-converged section: its JSON line, with the load
    (at most ``max_iter`` outer iterations, by default the case's MAX_ITER)."""
    flow = os.path.join(args.build, "bench", "flow")
    command = {"quad": ["profile", str(n), str(re_)], "tri": ["profile-mesh", files.get("tri", ""), str(re_)],
               "hex": ["profile-3d", str(n), str(re_)],
               "step": ["step", files.get("step", ""), files.get("points", "")]}[kind]
    command.append(str(max_iter or MAX_ITER[kind]))
    if alpha_u:
        command += ["--alpha-u", repr(alpha_u)]
    env = dict(os.environ, QORVANE_THREADS=str(workers))
    import time
    t0 = time.perf_counter()
    out = subprocess.run(["taskset", "-c", cores(workers), flow] + command, env=env, check=True,
                         capture_output=True, text=True).stdout
    wall = time.perf_counter() - t0
    r = json.loads(out)
    r["load"] = load()
    # simpleFoam's time counts its start-up (mesh and fields read): ours counts its set-up too,
    # the process's time outside the iterations
    r["loop_seconds"] = r["seconds"]
    r["setup"] = max(wall - r["total_seconds"], 0.0)
    r["seconds"] += r["setup"]
    return r


def cavity_converged(args):
    """Time until the profiles stay within 1e-4 of each code's own converged answer, both codes
    pinned to the same processors (taskset): 1 core, then 4 (threads against ranks). Two rows
    per case: each code at its own defaults (ours: FlowSettings, whose velocity relaxation adapts
    in laminar runs; simpleFoam: OpenFOAM's SIMPLEC,
    U and turbulence relaxed by 0.9), and both at the same relaxation (the laminar cavities at
    0.8, the step with U at 0.9 and the turbulence at our 0.7)."""
    names = args.case or (CONVERGED_QUICK if args.quick else CONVERGED_DEFAULT)
    if args.quick and not args.case:
        left_out("the cases " + ", ".join(c for c in CONVERGED_DEFAULT if c not in names))
    have_foam = os.path.exists(FOAM_RC)
    print("\nouter iterations and seconds until the profiles stay within 1e-4 of each code's converged answer")
    if have_foam:
        print(FOAM_SOLVERS_TEXT)
    else:
        print("OpenFOAM not installed (scripts/install-deps --bench): no reference, so the ratio goals are "
              "not checked")
    meshes = tempfile.mkdtemp(prefix="qor-bench-meshes-")
    try:
        for name in names:
            kind, n, re_ = CONVERGED_CASES[name]
            files, tri_mesh = {}, None
            if kind == "tri":
                files["tri"], tri_mesh, count = triangle_meshes(meshes, TRI_SIZE)
                title = f"triangle cavity ({count} cells) Re {re_}"
            elif kind == "step":
                files["step"] = os.path.join(meshes, "step2d.msh")
                count = write_step_msh(files["step"], False)
                files["points"] = os.path.join(meshes, "step-points.txt")
                with open(files["points"], "w") as f:
                    f.writelines(f"{x!r} {y!r}\n" for x, y in step_points())
                title = f"backward-facing step ({count} cells) Re_h 36,000, k-omega SST"
            elif kind == "hex":
                title = f"cube cavity {n} x {n} x {n} Re {re_}"
            else:
                title = f"cavity {n} x {n} Re {re_}"
            print(f"\n{title}", flush=True)
            rows = [("own defaults", None, FOAM_RELAX),
                    ("same relaxation", 0.8, (0.8, 0.8)) if kind != "step" else
                    ("same relaxation", None, (0.9, 0.7))]
            at_defaults = {}
            answer = grid = None
            for label, alpha_u, relax in rows:
                ours = {w: ours_settled(args, kind, n, re_, w, alpha_u, files) for w in (1, 4)}
                if label == "own defaults":
                    at_defaults["ours"] = ours
                # The default relaxation adapts along the run (laminar SIMPLEC): say where it ended.
                ran = f"default, ended at {ours[1]['alpha_u']:.3f}" if "alpha_u" in ours[1] else "default"
                setting = f"ours alpha_u {alpha_u or ran}; simpleFoam U {relax[0]}" + \
                    (f", k and omega {relax[1]}" if kind == "step" else "")
                speed_up = ours[1]["loop_seconds"] / ours[4]["loop_seconds"]  # the iterations
                goal = ""
                if kind == "hex" and label == "own defaults":
                    goal = (f" (goal >= {GOAL_SPEEDUP:g}: "
                            f"{goal_check(speed_up >= GOAL_SPEEDUP, f'{title}: our speed-up on 4 threads')})")
                print(f"  {label} ({setting}): ours {ours[1]['iterations']} iterations, "
                      f"{ours[1]['seconds']:.2f} s on 1 thread ({ours[1]['load']}), {ours[4]['seconds']:.2f} s on 4 "
                      f"({ours[4]['load']}), set-up included ({ours[1]['setup']:.2f} s and {ours[4]['setup']:.2f} s); "
                      f"speed-up of the iterations {speed_up:.2f}{goal}", flush=True)
                if ours[1]["profile"] != ours[4]["profile"] or ours[1]["iterations"] != ours[4]["iterations"]:
                    # printed to 17 digits: the same bits on every thread count
                    print("    NOT the same answer on 1 and 4 threads", flush=True)
                    goal_check(False, f"{title}, {label}: another answer on 4 threads")
                # our own converged answer: the residual reached, or the profiles within 1e-4 of the
                # last over at least the second half of the run
                ours_ok = all(r.get("converged") or 2 * r["iterations"] <= r["total_iterations"]
                              for r in ours.values())
                if not ours_ok:
                    print(f"    our run did not settle: {ours[1]['total_iterations']} iterations, within 1e-4 of "
                          f"its last profile only after {ours[1]['iterations']}, residual not reached: no ratios",
                          flush=True)
                    goal_check(False, f"{title}, {label}: our run did not settle")
                    continue
                if not have_foam:
                    if kind in RATIO_GOAL_KINDS and label == "own defaults":
                        goal_check(False, f"{title}: ratio to simpleFoam not checked (no OpenFOAM)")
                    continue
                total = 3 * max(ours[1]["iterations"], 400)
                if answer is None:
                    answer, t_ran, t_sec, t_k, moving, lengths = foam_answer(kind, n, re_, total, tri_mesh)
                    answer_ok = moving <= FOAM_SETTLED
                    runs = ", ".join(map(str, lengths))
                    print(f"    simpleFoam's converged answer: {t_ran} iterations on 4 ranks with tight linear "
                          f"solvers (p and U to 1e-10 or a relative 0.01; runs of {runs} iterations, at most "
                          f"{FOAM_CAP[kind]}), within 1e-4 of it after {t_k} iterations, {t_sec:.2f} s; "
                          f"it may still move by {moving:.1e} (at most {FOAM_SETTLED:g})", flush=True)
                    if not answer_ok:
                        print(f"    simpleFoam's tight run did not settle within {FOAM_CAP[kind]} iterations: "
                              "no ratios", flush=True)
                        goal_check(False, f"{title}: simpleFoam's tight run did not settle")
                if not answer_ok:
                    continue
                apart = profile_gap(ours[1]["profile"], answer)
                alike = apart <= 1e-4
                print(f"    the two codes' converged answers {apart:.1e} apart "
                      f"({'within' if alike else 'more than'} 1e-4)", flush=True)
                if not alike:
                    if kind in ANSWERS_DIFFER:
                        print(f"    why: {ANSWERS_DIFFER[kind]}", flush=True)
                    if kind in GRID_REFERENCE:
                        if grid is None:
                            grid = grid_reference(args, kind, n, re_, files, ours[1]["profile"])
                        alike = equally_near(ours[1]["profile"], answer, grid)
                    if not alike:
                        goal_check(False, f"{title}: the two codes' converged answers differ")
                ref, fastest_way = {}, {}
                for ranks in (1, 4):
                    profiles, secs, lengths = foam_until_settled(kind, n, re_, max(total, 2 * t_ran), ranks, relax,
                                                                 tri_mesh, answer=answer)
                    k, closest = reached(profiles, answer)
                    ran, last = len(profiles), profiles[-1]
                    sec = secs[k - 1] if k is not None else None
                    ref[ranks] = (k, sec, ran, last)
                    q = ours[ranks]["seconds"]
                    extra = ""
                    if kind == "step":
                        extra = (f"; x_r/h ours {reattachment(ours[ranks]['profile']):.3f}, "
                                 f"simpleFoam {reattachment(last):.3f}")
                    runs = f"; runs of {', '.join(map(str, lengths))} iterations" if len(lengths) > 1 else ""
                    goaled = kind in RATIO_GOAL_KINDS and label == "own defaults"
                    if k is None:
                        moving = drift(profiles)
                        why = (f"it settled {profile_gap(last, answer):.1e} from it"
                               if moving <= FOAM_SETTLED else
                               f"at its cap it may still move by {moving:.1e}")
                        print(f"    {ranks} core(s): simpleFoam never came within 1e-4 of its converged answer "
                              f"in {ran} iterations ({why}; closest {closest:.1e}{runs}; {load()}): no ratio{extra}",
                              flush=True)
                    else:
                        ratio = f"ratio {q / sec:.2f}" if alike else "no ratio (the answers differ)"
                        print(f"    {ranks} core(s): simpleFoam {k} iterations (of {ran}{runs}), {sec:.2f} s "
                              f"({load()}); {ratio}, iterations {ours[ranks]['iterations'] / k:.2f}{extra}",
                              flush=True)
                    if label != "own defaults":
                        continue
                    # simpleFoam's fastest way to its own answer: its defaults or its tight linear
                    # solvers (which reach the answer its tutorial tolerances creep towards), at
                    # the same ranks; the goal is on our time over the faster
                    if ranks == 4:
                        tuned = t_sec
                    else:
                        tp, ts, _ = foam_until_settled(kind, n, re_, max(total, 2 * t_ran), ranks, FOAM_RELAX,
                                                       tri_mesh, tight=True, answer=answer)
                        tk, _ = reached(tp, answer)
                        tuned = ts[tk - 1] if tk is not None else None
                    reached_at = [x for x in (sec, tuned) if x is not None]
                    if not reached_at or not alike:
                        print(f"    {ranks} core(s): no ratio against simpleFoam's fastest way to its answer "
                              f"({'the answers differ' if reached_at else 'it never reached it'})"
                              + (", goal NOT checked" if goaled else ""), flush=True)
                        if goaled:
                            goal_check(False, f"{title}: ratio on {ranks} core(s) not checked")
                        continue
                    fastest = min(reached_at)
                    fewer = fastest_way.get(1)
                    if ranks != 1 and fewer is not None and fewer[0] < fastest:
                        # its fastest way on 4 ranks slower than on 1: a loaded machine, no ratio to it
                        print(f"    {ranks} core(s): simpleFoam's fastest way to its answer, {fastest:.2f} s, ran "
                              f"slower than on 1 core ({fewer[0]:.2f} s, {fewer[1]}; a loaded machine): no ratio"
                              + (", goal NOT checked" if goaled else ""), flush=True)
                        if goaled:
                            goal_check(False, f"{title}: ratio on {ranks} core(s) not checked")
                        continue
                    fastest_way[ranks] = (fastest, "its tight linear solvers" if fastest == tuned else "its defaults")
                    goal = ""
                    if goaled:
                        goal = (f" (goal <= {GOAL_RATIO:g}: "
                                f"{goal_check(q / fastest <= GOAL_RATIO, f'{title}: ratio on {ranks} core(s)')})")
                    print(f"    {ranks} core(s): simpleFoam's fastest way to its answer "
                          f"{'its tight linear solvers' if fastest == tuned else 'its defaults'}, "
                          f"{fastest:.2f} s (tight {'-' if tuned is None else f'{tuned:.2f} s'}); "
                          f"ratio {q / fastest:.2f}{goal}", flush=True)
                if ref[1][1] is not None and ref[4][1] is not None:
                    print(f"    speed-up on 4, set-up included: simpleFoam {ref[1][1] / ref[4][1]:.2f}, "
                          f"ours {ours[1]['seconds'] / ours[4]['seconds']:.2f}", flush=True)
                if label == "own defaults":
                    at_defaults["foam"], at_defaults["answer"] = ref, answer
                    at_defaults["counts"] = alike  # within 1e-4, or judged at least as near the grid's answer
                    at_defaults["fastest"] = fastest_way
            user_call(args, kind, n, re_, files, at_defaults)
    finally:
        shutil.rmtree(meshes, ignore_errors=True)


# The distance within which the user's answer must lie of the driver's converged answer (the same
# as the profiles' settling distance) for a ratio to be printed.
USER_CHECK = 1e-4
# The user's call and the driver run the same solver with the same settings: their profiles at the
# default tolerance may differ only by the rounding of the profile's averages.
USER_SAME = 1e-12
# The user's whole process over the driver's time to the same iteration, at most.
GOAL_USER = 1.15
# Alternating pairs (driver, user's call) per thread count: the goal holds for their median ratio.
USER_PAIRS = 3


def user_call(args, kind, n, re_, files, at_defaults):
    """The user's own call on the case (bench/_flow_call.py: ``Study.solve()`` with the project's
    default solver settings, its process's wall time, pinned as ours and simpleFoam are).

    Against the driver: the driver's run passes the iteration where the project's default
    tolerance stops the user's solve; its time to there (set-up included) against the user's
    wall time is the cost of the user's path. USER_PAIRS pairs alternate the two processes on
    the same processors (the driver run to one iteration past the default tolerance, then the
    user's call): each pair's ratio is printed where both reached the same answer, and their
    median has the goal (at most 1.15), with the range.
    Against simpleFoam at its own defaults (the case's first row, its time until its profiles
    stayed within 1e-4 of its converged answer) and at its fastest way to that answer (its
    defaults or its tight linear solvers, as the driver's row is judged): the first user's
    call's ratios on 1 and 4 processors, printed only where the user's answer lies within
    USER_CHECK of the driver's converged answer and of simpleFoam's, and simpleFoam reached
    its answer that way."""
    import statistics

    # Imported here: the tests import this file as bench.bench_flow, without bench/ on the path.
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import _flow_call

    foam_ref = at_defaults.get("foam")
    for workers in (1, 4):
        driver = at_defaults["ours"][workers]
        converged = driver["profile"]
        first, ratios, unlike = None, [], 0
        for pair in range(USER_PAIRS):
            d = driver
            if driver.get("default_iterations") is not None:
                # run just before the user's call: the case's own run was made minutes before
                d = ours_settled(args, kind, n, re_, workers, None, files,
                                 max_iter=driver["default_iterations"] + 1)
            rec = _flow_call.run(args.build, kind, n, re_, workers, cores(workers), mesh=files.get(kind),
                                 points=files.get("points"))
            if "error" in rec:
                print(f"  user's call (Study.solve(), defaults), {workers} thread(s): failed: {rec['error']}",
                      flush=True)
                goal_check(False, f"user's call, {kind} {n}, {workers} thread(s): failed")
                break
            if first is None:
                first = rec
                off = profile_gap(rec["profile"], converged)
                ok = off <= USER_CHECK
                print(f"  user's call (Study.solve(), defaults), {workers} thread(s): {rec['wall']:.2f} s in its "
                      f"process (solve {rec['solve_s']:.2f} s), {rec['iterations']} iterations, "
                      f"{'converged' if rec['converged'] else 'not converged'}; {off:.1e} from the converged answer "
                      f"({'within' if ok else 'not within'} {USER_CHECK:g}) ({load()})", flush=True)
            if d.get("default_iterations") is None:
                print("    the driver's run did not reach the default tolerance: no ratio to the driver", flush=True)
                break
            to_tol = d["default_seconds"] + d["setup"]
            same = profile_gap(rec["profile"], d["default_profile"])
            alike = d["default_iterations"] == rec["iterations"] and same <= USER_SAME
            line = (f"    pair {pair + 1}: user {rec['wall']:.2f} s, driver to the same tolerance "
                    f"{d['default_iterations']} iterations, {to_tol:.2f} s, answers {same:.1e} apart")
            if alike:
                ratios.append(rec["wall"] / to_tol)
                line += f"; user / driver {ratios[-1]:.2f}"
            else:
                unlike += 1
                line += "; not the same answer: no ratio"
            print(line + f" ({load()})", flush=True)
        if not ratios and first is not None:
            print(f"    user / driver on {workers} thread(s): no pair gave a ratio, goal NOT checked", flush=True)
            goal_check(False, f"user / driver, {kind} {n}, {workers} thread(s): not checked")
        if ratios:
            mid = statistics.median(ratios)
            print(f"    user / driver on {workers} thread(s), median of {len(ratios)} pair(s): {mid:.2f} "
                  f"(range {min(ratios):.2f}-{max(ratios):.2f}; goal <= {GOAL_USER:g}: "
                  f"{goal_check(mid <= GOAL_USER, f'user / driver, {kind} {n}, {workers} thread(s)')})",
                  flush=True)
            if unlike:
                # the same solver and settings in both: a pair of another answer is no run to leave
                # out of the median
                what = f"user / driver, {kind} {n}, {workers} thread(s): {unlike} pair(s) of another answer"
                print(f"    {unlike} of {len(ratios) + unlike} pair(s) NOT the same answer "
                      f"({goal_check(False, what)})", flush=True)
        if foam_ref is None or first is None:
            continue
        rec = first
        off = profile_gap(rec["profile"], converged)
        ok = off <= USER_CHECK
        k, sec, ran, last = foam_ref[workers]
        agree = profile_gap(rec["profile"], at_defaults["answer"])
        way = at_defaults.get("fastest", {}).get(workers)
        counts = agree <= USER_CHECK or at_defaults.get("counts", False)
        if ok and counts and (k is not None or way):
            if k is not None:
                print(f"    ratio user's call / simpleFoam (own defaults, {sec:.2f} s) on {workers} core(s): "
                      f"{rec['wall'] / sec:.2f}; the two answers {agree:.1e} apart", flush=True)
            if way:
                print(f"    ratio user's call / simpleFoam's fastest way to its answer ({way[1]}, {way[0]:.2f} s) "
                      f"on {workers} core(s): {rec['wall'] / way[0]:.2f}", flush=True)
        else:
            why = ("the user's answer is off" if not ok else
                   "simpleFoam never reached its converged answer" if k is None else
                   f"the two answers are {agree:.1e} apart")
            print(f"    no ratio on {workers} core(s): {why}", flush=True)


def channel_case(folder, nx, ny, iterations, binary=True):
    """simpleFoam with kOmegaSST and wall functions on the 20 x 1 channel."""
    os.makedirs(os.path.join(folder, "system"))
    os.makedirs(os.path.join(folder, "constant"))
    os.makedirs(os.path.join(folder, "0"))
    nu = 1e-5
    k_in = 1.5 * 0.05 ** 2
    om_in = k_in / (10 * nu)
    walls = "walls { type %s; value uniform %s; }"
    files = {
        "system/controlDict": ("dictionary", f"application simpleFoam; startFrom startTime; startTime 0;\n"
                               f"stopAt endTime; endTime {iterations}; deltaT 1; writeControl timeStep;\n"
                               f"writeInterval {iterations}; writeFormat {'binary' if binary else 'ascii'};\n"
                               "runTimeModifiable false;\n"),
        "system/fvSchemes": SST_SCHEMES,
        "system/fvSolution": ("dictionary", "solvers {\n"
                              f"  p {{ {FOAM_P_SOLVER} }}\n"
                              f"  \"(U|k|omega)\" {{ {FOAM_U_SOLVER} }}\n}}\n"
                              "SIMPLE { consistent yes; nNonOrthogonalCorrectors 0;\n"
                              "  residualControl { p 1e-5; U 1e-5; \"(k|omega)\" 1e-5; } }\n"
                              "relaxationFactors { equations { U 0.8; \".*\" 0.7; } fields { p 1.0; } }\n"),
        "system/decomposeParDict": ("dictionary", "numberOfSubdomains 8; method simple;\n"
                                    "simpleCoeffs { n (8 1 1); delta 0.001; }\n"),
        "constant/transportProperties": ("dictionary", f"transportModel Newtonian; nu {nu!r};\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType RAS; RAS { RASModel kOmegaSST; "
                                          "turbulence on; printCoeffs off; }\n"),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (1 0 0);\n"
                "boundaryField { inlet { type fixedValue; value uniform (1 0 0); }\n"
                "  outlet { type zeroGradient; } walls { type noSlip; } frontAndBack { type empty; } }\n"),
        "0/p": ("volScalarField", "dimensions [0 2 -2 0 0 0 0]; internalField uniform 0;\n"
                "boundaryField { inlet { type zeroGradient; } outlet { type fixedValue; value uniform 0; }\n"
                "  walls { type zeroGradient; } frontAndBack { type empty; } }\n"),
        "0/k": ("volScalarField", f"dimensions [0 2 -2 0 0 0 0]; internalField uniform {k_in!r};\n"
                f"boundaryField {{ inlet {{ type fixedValue; value uniform {k_in!r}; }}\n"
                f"  outlet {{ type zeroGradient; }} {walls % ('kqRWallFunction', repr(k_in))}\n"
                "  frontAndBack { type empty; } }\n"),
        "0/omega": ("volScalarField", f"dimensions [0 0 -1 0 0 0 0]; internalField uniform {om_in!r};\n"
                    f"boundaryField {{ inlet {{ type fixedValue; value uniform {om_in!r}; }}\n"
                    f"  outlet {{ type zeroGradient; }} {walls % ('omegaWallFunction', repr(om_in))}\n"
                    "  frontAndBack { type empty; } }\n"),
        "0/nut": ("volScalarField", "dimensions [0 2 -1 0 0 0 0]; internalField uniform 0;\n"
                  "boundaryField { inlet { type calculated; value uniform 0; }\n"
                  "  outlet { type calculated; value uniform 0; } walls { type nutkWallFunction; value uniform 0; }\n"
                  "  frontAndBack { type empty; } }\n"),
    }
    for name, (cls, body) in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(HEADER.format(cls=cls, obj=os.path.basename(name)) + body)
    write_msh(os.path.join(folder, "channel.msh"), nx, ny, 20.0, 1.0, ("walls", "walls", "inlet", "outlet"))
    foam(folder, "gmshToFoam channel.msh")
    boundary = os.path.join(folder, "constant", "polyMesh", "boundary")
    text = open(boundary).read()
    text = re.sub(r"(frontAndBack\s*\{\s*type\s+)\w+", r"\1empty", text)
    text = re.sub(r"(walls\s*\{\s*type\s+)\w+", r"\1wall", text)
    open(boundary, "w").write(text)


def foam_list(path):
    """The internalField list of an ASCII OpenFOAM field file."""
    text = open(path).read()
    body = text[text.index("internalField"):]
    n = int(re.search(r"nonuniform List<\w+>\s*(\d+)", body).group(1))
    start = body.index("(", body.index("List<")) + 1
    items = re.findall(r"\(([^()]*)\)|([-0-9.eE+]+)", body[start:])[:n]
    return [tuple(map(float, a.split())) if a else float(b) for a, b in items]


def foam_channel_cf(folder, nx):
    foam(folder, "postProcess -func writeCellCentres -latestTime")
    times = sorted((d for d in os.listdir(folder) if re.fullmatch(r"[0-9.]+", d) and d != "0"), key=float)
    last = os.path.join(folder, times[-1])
    p = foam_list(os.path.join(last, "p"))
    c = foam_list(os.path.join(last, "C"))

    def column(x):
        vals = [pi for pi, ci in zip(p, c) if abs(ci[0] - x) < 12.0 / nx]
        return sum(vals) / len(vals)
    return (column(12) - column(18)) / 6.0 * 0.5 / 0.5, int(float(times[-1]))


# Our converged channel's friction coefficient lies within this of Dean's correlation (relative);
# simpleFoam's run to convergence stops at CHANNEL_FOAM_CAP iterations.
CHANNEL_DEAN, CHANNEL_FOAM_CAP = 0.1, 3000


def dean_check(rec):
    """The check of a converged channel record of the driver (its friction coefficient "cf",
    Dean's "dean"): converged and within CHANNEL_DEAN of Dean's; its text, noted when missed."""
    off = rec["cf"] / rec["dean"] - 1
    met = goal_check(rec["converged"] and abs(off) <= CHANNEL_DEAN,
                     f"channel: converged friction coefficient within {CHANNEL_DEAN:.0%} of Dean's")
    return (f"{rec['cf']:.5f} ({off:+.1%}, {rec['iterations']} iterations, "
            f"{'converged' if rec['converged'] else 'NOT converged'}; goal within {CHANNEL_DEAN:.0%} of "
            f"Dean's: {met})")


def channel(args):
    ny = 50 if args.quick else 224
    nx = 20 * ny // 4 if args.quick else 4480
    iterations = 10 if args.quick else 20
    print(f"\nturbulent channel (SST, wall functions) {nx} x {ny}: seconds per cell and iteration over {iterations}")
    flow = os.path.join(args.build, "bench", "flow")
    have_foam = os.path.exists(FOAM_RC)
    folder = tempfile.mkdtemp(prefix="qor-bench-channel-")
    try:
        if have_foam:
            channel_case(os.path.join(folder, "big"), nx, ny, iterations)
            print(FOAM_SOLVERS_TEXT)
        for workers in (1, 8):
            env = dict(os.environ, QORVANE_THREADS=str(workers))
            ours = json.loads(subprocess.run(["taskset", "-c", cores(workers), flow, "channel", str(nx), str(ny),
                                              str(iterations)], env=env, check=True, capture_output=True,
                                             text=True).stdout)
            line = f"{workers} worker(s): ours {ours['s_per_cell_iter']:.3e}"
            if have_foam:
                big = os.path.join(folder, "big")
                ref, count = foam_seconds(simple_foam_pinned(big, workers), nx * ny)
                line += per_cell_row(ours, ref, count, nx * ny)
            print(line, flush=True)
        ours = json.loads(subprocess.run([flow, "channel", "200", "16", "0"], check=True, capture_output=True,
                                         text=True).stdout)
        dean = ours["dean"]
        line = f"friction coefficient, 200 x 16 to convergence: Dean {dean:.5f}  ours {dean_check(ours)}"
        if have_foam:
            small = os.path.join(folder, "small")
            channel_case(small, 200, 16, CHANNEL_FOAM_CAP, binary=False)
            foam(small, "simpleFoam")
            cf, its = foam_channel_cf(small, 200)
            line += (f"  simpleFoam {cf:.5f} ({cf / dean - 1:+.1%}, {its} iterations"
                     f"{', its cap: not converged' if its >= CHANNEL_FOAM_CAP else ''})")
        print(line)
        if not have_foam:
            print("OpenFOAM not installed (scripts/install-deps --bench): no simpleFoam beside ours")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def write_case(folder, files):
    for sub in ("system", "constant", "0"):
        os.makedirs(os.path.join(folder, sub), exist_ok=True)
    for name, (cls, body) in files.items():
        with open(os.path.join(folder, name), "w") as f:
            f.write(HEADER.format(cls=cls, obj=os.path.basename(name)) + body)


def set_types(folder, types):
    boundary = os.path.join(folder, "constant", "polyMesh", "boundary")
    text = open(boundary).read()
    for name, kind in types.items():
        text = re.sub(r"(%s\s*\{\s*type\s+)\w+" % name, r"\g<1>" + kind, text)
    open(boundary, "w").write(text)


RHO_CENTRAL = {
    "constant/thermophysicalProperties": ("dictionary", "thermoType { type hePsiThermo; mixture pureMixture; "
                                          "transport const; thermo hConst; equationOfState perfectGas; specie specie; "
                                          "energy sensibleInternalEnergy; }\nmixture { specie { molWeight 8314.47; } "
                                          "thermodynamics { Cp 3.5; Hf 0; } transport { mu 0; Pr 1; } }\n"),
    "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
    "system/fvSchemes": ("dictionary", "fluxScheme Kurganov;\nddtSchemes { default Euler; }\n"
                         "gradSchemes { default Gauss linear; }\ndivSchemes { default none; div(tauMC) Gauss linear; }\n"
                         "laplacianSchemes { default Gauss linear corrected; }\n"
                         "interpolationSchemes { default linear; reconstruct(rho) vanLeer; reconstruct(U) vanLeerV; "
                         "reconstruct(T) vanLeer; }\nsnGradSchemes { default corrected; }\n"),
    "system/fvSolution": ("dictionary", "solvers { \"(rho|rhoU|rhoE)\" { solver diagonal; }\n"
                          "  U { solver smoothSolver; smoother GaussSeidel; nSweeps 2; tolerance 1e-9; relTol 0.01; }\n"
                          "  e { $U; tolerance 1e-10; relTol 0; } }\n"),
}


def rho_central_case(folder, dt, steps, fields, decompose):
    files = dict(RHO_CENTRAL)
    # the fields written once, at the last step (that step is left out of the timing)
    files["system/controlDict"] = ("dictionary", f"application rhoCentralFoam; startFrom startTime; startTime 0;\n"
                                   f"stopAt endTime; endTime {dt * steps!r}; deltaT {dt!r}; adjustTimeStep no;\n"
                                   f"writeControl timeStep; writeInterval {steps}; writeFormat ascii; "
                                   "writePrecision 12;\nrunTimeModifiable false;\n")
    files["system/decomposeParDict"] = ("dictionary", f"numberOfSubdomains 8; method simple;\n"
                                        f"simpleCoeffs {{ n {decompose}; delta 0.001; }}\n")
    files.update(fields)
    write_case(folder, files)


def foam_steps(stamps, cells):
    """(wall seconds per cell and step of a run's ``foam_stamped`` stamps, the steps it ran):
    the first step left out, as ours leaves it out, and the last, which writes the fields."""
    if len(stamps) < 3:
        raise RuntimeError("rhoCentralFoam printed fewer than three steps")
    return (stamps[-2] - stamps[0]) / (cells * (len(stamps) - 2)), len(stamps)


# Steps of each compressible run: in cell units the flow of a step is the same on every mesh,
# and after 80 the two codes' answers are one (after 10 their start-up transients differ).
COMPRESSIBLE_STEPS = 80
# Two codes' densities after the same steps of the same time step are one answer when their L1
# distance is at most this fraction of the L1 change of rhoCentralFoam's density from the
# initial one (the flow of the steps: most cells have not changed yet).
COMPRESSIBLE_AGREE = 0.1


def hex_centres(n, ny, lx, ly, mapping=None):
    """The (x, y) centres (mean of the corners) of ``write_msh``'s hexahedra, in its order."""
    import numpy as np
    i, j = np.meshgrid(np.arange(n + 1) * lx / n, np.arange(ny + 1) * ly / ny)
    x, y = i.copy(), j.copy()
    if mapping:
        x, y = np.vectorize(mapping)(i, j)
    cx = (x[:-1, :-1] + x[:-1, 1:] + x[1:, :-1] + x[1:, 1:]) / 4
    cy = (y[:-1, :-1] + y[:-1, 1:] + y[1:, :-1] + y[1:, 1:]) / 4
    return np.column_stack([cx.ravel(), cy.ravel()])


def foam_density_at_end(folder, centres, h):
    """rhoCentralFoam's density at its last written time in the order of ``centres`` (its cells
    are checked to be the mesh file's, in its order, within h / 4); None where they are not."""
    import numpy as np
    foam(folder, "postProcess -func writeCellCentres -latestTime")
    written = [d for d in os.listdir(folder) if re.fullmatch(r"[0-9.e+-]+", d) and d != "0"]
    last = os.path.join(folder, max(written, key=float))
    c = np.array(foam_list(os.path.join(last, "C")))[:, :2]
    if c.shape != centres.shape or np.abs(c - centres).max() > h / 4:
        return None
    return np.array(foam_list(os.path.join(last, "rho")))


def density_apart(ours, foam_rho, initial):
    """The L1 distance of the two densities over the L1 change of rhoCentralFoam's from
    ``initial``."""
    import numpy as np
    change = np.abs(foam_rho - initial).sum()
    return float(np.abs(ours - foam_rho).sum() / change) if change > 0 else math.inf


def compressible(args):
    """Seconds per cell and step of the Sod tube and the Mach 2 wedge, ours (three Runge-Kutta
    stages a step) and rhoCentralFoam's (one), the same global time step and steps on the same
    mesh, 1 and 8 workers against 1 and 8 ranks pinned alike; both codes' densities at the end
    compared, a ratio (goal <= 1) only where they are one answer, and on 8 none where
    rhoCentralFoam ran slower on 8 ranks than on 1 (a loaded machine: the goal is not checked)."""
    from _sod import sod_exact_density
    import numpy as np
    flow = os.path.join(args.build, "bench", "flow")
    have_foam = os.path.exists(FOAM_RC)
    n_sod = 100000 if args.quick else 1000000
    nx, ny = (300, 200) if args.quick else (1224, 816)
    steps = COMPRESSIBLE_STEPS
    folder = tempfile.mkdtemp(prefix="qor-bench-compressible-")
    slope = 0.17632698070846498

    def ramp(x, y):
        yb = (x - 0.25) * slope if x > 0.25 else 0.0
        return x, yb + y * (1 - yb)
    dt = 0.8 * (1.0 / n_sod) / (1.4 ** 0.5 * 2)
    dtw = 0.5 * (1.5 / nx) / 3.0
    cases = {"sod": {"cells": n_sod, "dt": dt, "h": 1.0 / n_sod,
                     "initial": np.where(hex_centres(n_sod, 1, 1.0, 1.0 / n_sod)[:, 0] < 0.5, 1.0, 0.125),
                     "centres": hex_centres(n_sod, 1, 1.0, 1.0 / n_sod)},
             "wedge": {"cells": nx * ny, "dt": dtw, "h": min(1.5 / nx, 0.8 / ny),
                       "initial": np.full(nx * ny, 1.4), "centres": hex_centres(nx, ny, 1.5, 1.0, ramp)}}
    try:
        print(f"\nSod tube {n_sod} x 1 and Mach 2 wedge {nx} x {ny}: seconds per cell and step over {steps} "
              f"steps of the same global time step (Sod {dt:.3e}, wedge {dtw:.3e}); ours three Runge-Kutta "
              "stages a step, rhoCentralFoam one (Kurganov); the densities at the end compared (L1 distance over "
              f"rhoCentralFoam's L1 change from the initial density; one answer within {COMPRESSIBLE_AGREE:g})")
        if have_foam:
            sod = os.path.join(folder, "sod")
            ends = "ends { type zeroGradient; } frontAndBack { type empty; }"
            rho_central_case(sod, dt, steps, {
                "0/p": ("volScalarField", f"dimensions [1 -1 -2 0 0 0 0]; internalField uniform 1;\n"
                        f"boundaryField {{ {ends} }}\n"),
                "0/T": ("volScalarField", f"dimensions [0 0 0 1 0 0 0]; internalField uniform 1;\n"
                        f"boundaryField {{ {ends} }}\n"),
                "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n"
                        "boundaryField { ends { type slip; } frontAndBack { type empty; } }\n"),
                "system/setFieldsDict": ("dictionary", "defaultFieldValues ( volScalarFieldValue T 1 "
                                         "volScalarFieldValue p 1 );\nregions ( boxToCell { box (0.5 -1 -1) (2 1 1); "
                                         "fieldValues ( volScalarFieldValue T 0.8 volScalarFieldValue p 0.1 ); } );\n"),
            }, "(8 1 1)")
            write_msh(os.path.join(sod, "mesh.msh"), n_sod, 1, 1.0, 1.0 / n_sod,
                      ("frontAndBack", "frontAndBack", "ends", "ends"))
            foam(sod, "gmshToFoam mesh.msh")
            set_types(sod, {"frontAndBack": "empty"})
            foam(sod, "setFields")
            wedge = os.path.join(folder, "wedge")
            free = "{ type fixedValue; value uniform %s; }"
            rho_central_case(wedge, dtw, steps, {
                "0/p": ("volScalarField", "dimensions [1 -1 -2 0 0 0 0]; internalField uniform 1;\n"
                        f"boundaryField {{ inlet {free % '1'} top {free % '1'} outlet {{ type zeroGradient; }}\n"
                        "  ramp { type zeroGradient; } frontAndBack { type empty; } }\n"),
                "0/T": ("volScalarField", "dimensions [0 0 0 1 0 0 0]; internalField uniform 0.7142857142857143;\n"
                        f"boundaryField {{ inlet {free % '0.7142857142857143'} top {free % '0.7142857142857143'}\n"
                        "  outlet { type zeroGradient; } ramp { type zeroGradient; } frontAndBack { type empty; } }\n"),
                "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (2 0 0);\n"
                        f"boundaryField {{ inlet {free % '(2 0 0)'} top {free % '(2 0 0)'} outlet {{ type zeroGradient; }}\n"
                        "  ramp { type slip; } frontAndBack { type empty; } }\n"),
            }, "(4 2 1)")
            write_msh(os.path.join(wedge, "mesh.msh"), nx, ny, 1.5, 1.0, ("top", "ramp", "inlet", "outlet"), ramp)
            foam(wedge, "gmshToFoam mesh.msh")
            set_types(wedge, {"frontAndBack": "empty"})
        else:
            print("OpenFOAM not installed (scripts/install-deps --bench): no reference, goals NOT checked")
            goal_check(False, "compressible against rhoCentralFoam: no OpenFOAM")
        for workers in (1, 8):
            env = dict(os.environ, QORVANE_THREADS=str(workers))
            pin = ["taskset", "-c", cores(workers)]
            for name, case in cases.items():
                out = os.path.join(folder, f"{name}-{workers}.bin")
                command = ([flow, "sod", str(n_sod), str(steps), out] if name == "sod" else
                           [flow, "wedge", str(nx), str(ny), str(steps), repr(dtw), out])
                case_dir = os.path.join(folder, name)
                if have_foam and workers > 1:
                    foam(case_dir, "decomposePar -force")
                # ours and rhoCentralFoam in turn --repeat times, the fastest of each kept
                mine, theirs, rhos = [], [], []
                for _ in range(max(1, args.repeat)):
                    mine.append(json.loads(subprocess.run(pin + command, env=env, check=True, capture_output=True,
                                                          text=True).stdout))
                    rhos.append(np.fromfile(out))
                    if not have_foam:
                        continue
                    if workers == 1:
                        _, stamps = foam_stamped(case_dir, " ".join(pin) + " rhoCentralFoam")
                    else:
                        # idle ranks yield their processor, as in simpleFoam's parallel runs
                        _, stamps = foam_stamped(case_dir, " ".join(pin) + " mpirun --allow-run-as-root "
                                                 f"--oversubscribe --bind-to none --mca mpi_yield_when_idle 1 "
                                                 f"-np {workers} rhoCentralFoam -parallel")
                        foam(case_dir, "reconstructPar -latestTime")
                    ref, ref_steps = foam_steps(stamps, case["cells"])
                    theirs.append((ref, ref_steps, foam_density_at_end(case_dir, case["centres"], case["h"])))
                r = min(mine, key=lambda rec: rec["s_per_cell_stage"])
                done = r.get("steps", r.get("iterations"))
                per_step = 3 * r["s_per_cell_stage"]
                rho = rhos[0]
                line = (f"{workers} worker(s), {name}: ours {per_step:.3e} s per cell and step "
                        f"({r['s_per_cell_stage']:.3e} per stage; fastest of {len(mine)} in turn; {load()})")
                if not all(np.array_equal(rho, other) for other in rhos):
                    line += f"; NOT the same density bits in every run ({goal_check(False, name + ': runs differ')})"
                if "rho" in case:
                    same = np.array_equal(rho, case["rho"])
                    bits = goal_check(same, f"{name}: another answer on {workers} workers")
                    line += f"; the same density bits as on 1 worker: {bits}"
                else:
                    case["rho"] = rho
                if not have_foam:
                    print(line, flush=True)
                    continue
                ref, ref_steps, foam_rho = min(theirs, key=lambda run: run[0])
                line += f"; rhoCentralFoam {ref:.3e} ({ref_steps} steps; {load()})"
                serial = case.setdefault("foam_s", {}).get(1)
                case["foam_s"][workers] = ref
                what = f"{name}, {workers} worker(s) against rhoCentralFoam"
                if (done, r["cells"]) != (ref_steps, case["cells"]):
                    line += (f"; {ref_steps} steps against our {done} on {r['cells']} cells: not the same run, "
                             f"no ratio ({goal_check(False, what + ': not the same run')})")
                elif foam_rho is None:
                    line += (f"; its cells are not the mesh file's: no comparison, no ratio "
                             f"({goal_check(False, what + ': cells differ')})")
                else:
                    apart = density_apart(rho, foam_rho, case["initial"])
                    alike = apart <= COMPRESSIBLE_AGREE
                    line += f"; densities {apart:.3f} apart"
                    if name == "sod":
                        exact = np.array(sod_exact_density(case["centres"][:, 0], dt * steps))
                        line += (f" (from the exact solution: ours {density_apart(rho, exact, case['initial']):.3f}, "
                                 f"rhoCentralFoam {density_apart(foam_rho, exact, case['initial']):.3f})")
                    if alike and workers > 1 and serial is not None and serial < ref:
                        line += (f"; rhoCentralFoam ran slower on {workers} ranks than on 1 ({serial:.3e}; a loaded "
                                 f"machine): no ratio ({goal_check(False, what + ': not checked')})")
                    elif alike:
                        line += f"; ratio {per_step / ref:.2f} (goal <= 1: {goal_check(per_step / ref <= 1, what)})"
                    else:
                        line += f": not one answer, no ratio ({goal_check(False, what + ': the densities differ')})"
                print(line, flush=True)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


# The dam break as a user writes it, in a process of its own: qorvane.TwoPhaseFlow at its defaults
# (Courant limit 0.25, no cap on the step), the column filled by ``fill``, ``advance`` to T = 1, 2
# and 3 and to t_end; its JSON line: steps and the surge fronts over a.
DAMBREAK_OURS = r"""
import json, math, sys
sys.path.insert(0, sys.argv[1])
from _default_call import _import_package
_import_package(sys.argv[2])
import numpy as np
import qorvane as qv
nx, ny, t_end, a = int(sys.argv[3]), int(sys.argv[4]), float(sys.argv[5]), 0.1
mesh = qv.Mesh.rectangle(5 * a, 2.5 * a, nx, ny)
flow = qv.TwoPhaseFlow(mesh, {"density": 1000.0, "viscosity": 1e-3}, {"density": 1.0, "viscosity": 1.8e-5})
flow.fill(lambda x, y, z: x < a and y < 2 * a)
c = flow.centres
row = np.flatnonzero(c[:, 1] < 2.5 * a / ny)  # the bottom row of cells
row = row[np.argsort(c[row, 0])]
def front():
    x, al = c[row, 0], flow.alpha[row]
    out = 5 * a if al[-1] >= 0.5 else 0.0
    for i in range(len(row) - 1):
        if al[i] >= 0.5 and al[i + 1] < 0.5:
            out = x[i] + (al[i] - 0.5) / (al[i] - al[i + 1]) * (x[i + 1] - x[i])
    return out / a
unit = 1.0 / math.sqrt(2 * 9.81 / a)
steps, fronts = 0, []
for k in (1, 2, 3):
    if k * unit < t_end:
        steps += flow.advance(k * unit)
        fronts.append(front())
steps += flow.advance(t_end)
print(json.dumps({"steps": steps, "front_over_a": front(), "fronts_over_a": fronts}))
"""
# The surge front at T = t sqrt(2 g / a) = 1, 2 and 3 (x over a), read off Martin and Moyce's
# (1952) measurements for a column twice as high as wide (linear between their points).
MARTIN_MOYCE = {1: 1.32, 2: 2.35, 3: 3.70}
# The user's fronts must lie this close to the driver's (in units of a) for a ratio to be printed;
# interFoam's this close to the driver's (two volume-of-fluid schemes on the same mesh); and every
# code's within MOYCE_BAND of the measured fronts, which lag computed ones (the gate's opening).
DAMBREAK_FRONT_CHECK, DAMBREAK_FOAM_CHECK, MOYCE_BAND = 0.05, 0.15, 0.5


def fronts_text(fronts):
    return ", ".join(f"T {k} {f:.2f}" for k, f in zip((1, 2, 3), fronts))


def fronts_apart(fronts, others):
    """The largest distance between two codes' fronts at T = 1, 2 and 3 (inf where either
    lacks one)."""
    if len(fronts) != 3 or len(others) != 3:
        return math.inf
    return largest(abs(f - g) for f, g in zip(fronts, others))


def moyce_check(fronts, who):
    """Whether every front of ``who`` lies within MOYCE_BAND of Martin and Moyce's, noted."""
    apart = fronts_apart(fronts, [MARTIN_MOYCE[k] for k in (1, 2, 3)])
    return goal_check(apart <= MOYCE_BAND, f"dam break, {who}: surge fronts within {MOYCE_BAND} a "
                                           "of Martin and Moyce's")


def dambreak(args):
    import time
    flow = os.path.join(args.build, "bench", "flow")
    # t = 0.3 s is T = 4.2: the surge reaches the far wall at x = 5 a near T = 3.5, so the fronts
    # are compared at T = 1, 2 and 3, on the bottom row of cells. Both codes on one thread, pinned
    # to the same processor, each timed as its whole process (set-up included on both sides).
    nx, ny, t_end = (100, 60, 0.3) if args.quick else (150, 90, 0.3)
    pin = ["taskset", "-c", cores(1)]
    env = dict(os.environ, QORVANE_THREADS="1")
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import _flow_call
    _flow_call.warm(args.build)
    have_foam = os.path.exists(FOAM_RC)
    # interFoam as its damBreak tutorial sets it up (the tank closed here: a reference cell for
    # p_rgh), and with our Courant limits (0.25, steps of at most 1 ms) in place of the tutorial's
    rows = [("damBreak tutorial's settings, maxCo 1", 1.0, 1.0), ("same time steps, maxCo 0.25", 0.25, 1e-3)]
    drivers, users, foams = [], [], {label: [] for label, _, _ in rows}
    # the driver, the user's call and interFoam's rows in turn, --repeat times; the fastest of each kept
    for _ in range(max(1, args.repeat)):
        t0 = time.perf_counter()
        r = json.loads(subprocess.run(pin + [flow, "dambreak", str(nx), str(ny), str(t_end)], check=True,
                                      capture_output=True, text=True, env=env).stdout)
        drivers.append((time.perf_counter() - t0, r))
        t0 = time.perf_counter()
        proc = subprocess.run(pin + [sys.executable, "-c", DAMBREAK_OURS, HERE, os.path.abspath(args.build),
                                     str(nx), str(ny), str(t_end)], capture_output=True, text=True,
                              env=_flow_call.user_env(1))
        users.append((time.perf_counter() - t0, proc))
        for label, max_co, max_dt in rows if have_foam else []:
            foams[label].append(interfoam_dambreak(nx, ny, t_end, max_co, max_dt, pin))
    ours, r = min(drivers, key=lambda wr: wr[0])
    runs = len(drivers)
    print(f"\ndam break {nx} x {ny} to t = {t_end} s (T = {r['T']:.2f}), 1 core, fastest of {runs} runs in turn: "
          f"ours {ours:.1f} s (its time loop {r['seconds']:.1f} s; {load()}), {r['steps']} steps, surge front over a "
          f"{fronts_text(r['fronts_over_a'])} (Martin and Moyce "
          f"{fronts_text([MARTIN_MOYCE[k] for k in (1, 2, 3)])})", flush=True)
    if any((d["steps"], d["fronts_over_a"]) != (r["steps"], r["fronts_over_a"]) for _, d in drivers):
        print("  NOT the same steps and fronts in every run of the driver", flush=True)
        goal_check(False, "dam break: the driver's runs differ")
    moyce_check(r["fronts_over_a"], "ours")
    user_ok = False
    failed = [proc for _, proc in users if proc.returncode != 0]
    if failed:
        print(f"  user's call (TwoPhaseFlow defaults): failed: {failed[0].stderr.strip()[-300:]}", flush=True)
    else:
        user, proc = min(users, key=lambda wp: wp[0])
        u = json.loads(proc.stdout.strip().splitlines()[-1])
        same = all(json.loads(p.stdout.strip().splitlines()[-1]) == u for _, p in users)
        user_ok = same and fronts_apart(u["fronts_over_a"], r["fronts_over_a"]) <= DAMBREAK_FRONT_CHECK
        print(f"  user's call (TwoPhaseFlow at its defaults, fill, advance): {user:.1f} s in its process "
              f"({load()}), {u['steps']} steps, fronts {fronts_text(u['fronts_over_a'])} "
              f"({'within' if user_ok else 'not within'} {DAMBREAK_FRONT_CHECK} a of the driver's"
              f"{'' if same else '; NOT the same in every run'}); user / driver {user / ours:.2f}", flush=True)
    if not user_ok:
        goal_check(False, "dam break: the user's call failed or its fronts are off the driver's")
    if not have_foam:
        print("OpenFOAM not installed (scripts/install-deps --bench): no reference, goals NOT checked")
        goal_check(False, "dam break against interFoam: no OpenFOAM")
        return
    for label, max_co, max_dt in rows:
        ref, steps, fronts = min(foams[label], key=lambda run: run[0])
        moyce_check(fronts, f"interFoam, {label}")
        apart = fronts_apart(fronts, r["fronts_over_a"])
        alike = apart <= DAMBREAK_FOAM_CHECK
        verdict = (f"ratio {ours / ref:.2f} (goal <= 1: {goal_check(ours / ref <= 1, f'dam break against interFoam, {label}')})"
                   if alike else f"{goal_check(False, f'dam break, {label}: the fronts differ')}: the fronts lie "
                                 f"{apart:.2f} a apart, more than {DAMBREAK_FOAM_CHECK} a, no ratio")
        print(f"  interFoam, {label}: {ref:.1f} s ({load()}), {steps} steps, fronts {fronts_text(fronts)} "
              f"({apart:.2f} a from ours at most); {verdict}", flush=True)
        if user_ok and alike:
            # the user's path has the goal too
            print(f"    ratio user's call / interFoam ({label}): {user / ref:.2f} (goal <= 1: "
                  f"{goal_check(user / ref <= 1, f'dam break, user call against interFoam, {label}')})",
                  flush=True)
        else:
            print("    no ratio for the user's call: a front is off (goal NOT checked)", flush=True)
            goal_check(False, f"dam break, user's call against interFoam, {label}: not checked")


def interfoam_dambreak(nx, ny, t_end, max_co, max_dt, pin):
    """(process seconds, steps, surge fronts over a at T = 1, 2 and 3) of interFoam on the dam
    break, the linear solvers and schemes of its damBreak tutorial, the Courant limit max_co and
    the longest step max_dt; its fields are written at every unit of T (the steps adjusted to meet
    those times)."""
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import _foam
    unit = 1.0 / math.sqrt(2 * 9.81 / 0.1)
    folder = tempfile.mkdtemp(prefix="qor-bench-dambreak-")
    try:
        walls = "walls { type %s; }"
        write_case(folder, {
            "system/controlDict": ("dictionary", f"application interFoam; startFrom startTime; startTime 0;\n"
                                   f"stopAt endTime; endTime {t_end!r}; deltaT 0.001; writeControl adjustable;\n"
                                   f"writeInterval {unit!r}; adjustTimeStep yes; maxCo {max_co!r}; "
                                   f"maxAlphaCo {max_co!r};\nmaxDeltaT {max_dt!r}; writeFormat ascii; "
                                   "runTimeModifiable false;\n"),
            "system/fvSchemes": ("dictionary", "ddtSchemes { default Euler; }\ngradSchemes { default Gauss linear; }\n"
                                 "divSchemes { div(rhoPhi,U) Gauss linearUpwind grad(U);\n"
                                 "  div(phi,alpha) Gauss vanLeer; div(phirb,alpha) Gauss linear;\n"
                                 "  div(((rho*nuEff)*dev2(T(grad(U))))) Gauss linear; }\n"
                                 "laplacianSchemes { default Gauss linear corrected; }\n"
                                 "interpolationSchemes { default linear; } snGradSchemes { default corrected; }\n"),
            "system/fvSolution": ("dictionary", "solvers {\n"
                                  "  \"alpha.water.*\" { nAlphaCorr 2; nAlphaSubCycles 1; cAlpha 1; MULESCorr yes;\n"
                                  "    nLimiterIter 5; solver smoothSolver; smoother symGaussSeidel; tolerance 1e-8; "
                                  "relTol 0; }\n"
                                  "  \"pcorr.*\" { solver PCG; preconditioner DIC; tolerance 1e-5; relTol 0; }\n"
                                  "  p_rgh { solver PCG; preconditioner DIC; tolerance 1e-07; relTol 0.05; }\n"
                                  "  p_rghFinal { $p_rgh; relTol 0; }\n"
                                  "  U { solver smoothSolver; smoother symGaussSeidel; tolerance 1e-06; relTol 0; }\n}\n"
                                  "PIMPLE { momentumPredictor no; nOuterCorrectors 1; nCorrectors 3; "
                                  "nNonOrthogonalCorrectors 0; pRefCell 0; pRefValue 0; }\n"
                                  "relaxationFactors { equations { \".*\" 1; } }\n"),
            "system/setFieldsDict": ("dictionary", "defaultFieldValues ( volScalarFieldValue alpha.water 0 );\n"
                                     "regions ( boxToCell { box (0 0 -1) (0.1 0.2 1); fieldValues "
                                     "( volScalarFieldValue alpha.water 1 ); } );\n"),
            "constant/transportProperties": ("dictionary", "phases (water air);\n"
                                             "water { transportModel Newtonian; nu 1e-06; rho 1000; }\n"
                                             "air { transportModel Newtonian; nu 1.8e-05; rho 1; }\nsigma 0;\n"),
            "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
            "constant/g": ("uniformDimensionedVectorField", "dimensions [0 1 -2 0 0 0 0]; value (0 -9.81 0);\n"),
            "0/alpha.water": ("volScalarField", "dimensions [0 0 0 0 0 0 0]; internalField uniform 0;\n"
                              f"boundaryField {{ {walls % 'zeroGradient'} frontAndBack {{ type empty; }} }}\n"),
            "0/p_rgh": ("volScalarField", "dimensions [1 -1 -2 0 0 0 0]; internalField uniform 0;\n"
                        "boundaryField { walls { type fixedFluxPressure; value uniform 0; } "
                        "frontAndBack { type empty; } }\n"),
            "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n"
                    "boundaryField { walls { type noSlip; } frontAndBack { type empty; } }\n"),
        })
        write_msh(os.path.join(folder, "mesh.msh"), nx, ny, 0.5, 0.25, ("walls", "walls", "walls", "walls"))
        foam(folder, "gmshToFoam mesh.msh")
        set_types(folder, {"frontAndBack": "empty", "walls": "wall"})
        foam(folder, "setFields")
        # its process alone, as ours: not the shell's sourcing of OpenFOAM's environment
        log, ref, _ = _foam.timed(FOAM_RC, folder, " ".join(pin) + " interFoam")
        steps = len(re.findall(r"^Time = ", log, re.M))
        foam(folder, "postProcess -func writeCellCentres -latestTime")
        written = [d for d in os.listdir(folder) if re.fullmatch(r"[0-9.]+", d) and d != "0"]
        cells = foam_list(os.path.join(folder, max(written, key=float), "C"))
        h = 0.25 / ny
        fronts = []
        for k in (1, 2, 3):
            at = min(written, key=lambda d: abs(float(d) - k * unit))
            if abs(float(at) - k * unit) > 1e-4:
                continue  # no fields written at this time
            alpha = foam_list(os.path.join(folder, at, "alpha.water"))
            bottom = sorted((c[0], a) for a, c in zip(alpha, cells) if c[1] < h)
            front = 0.5 if bottom[-1][1] >= 0.5 else 0.0  # the surge at the far wall
            for (x0, a0), (x1, a1) in zip(bottom, bottom[1:]):
                if a0 >= 0.5 > a1:
                    front = x0 + (a0 - 0.5) / (a0 - a1) * (x1 - x0)
            fronts.append(front / 0.1)
        return ref, steps, fronts
    finally:
        shutil.rmtree(folder, ignore_errors=True)


CYLINDER = r"""
import sys, gmsh
path, h_far, h_cyl, h_wall, layer = (sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4]),
                                      sys.argv[5] == "1")
gmsh.initialize()
gmsh.option.setNumber("General.Terminal", 0)
gmsh.option.setNumber("Mesh.MshFileVersion", 2.2)
g = gmsh.model.occ
rect = g.addRectangle(0, 0, 0, 2.2, 0.41)
disk = g.addDisk(0.2, 0.2, 0, 0.05, 0.05)
out, _ = g.cut([(2, rect)], [(2, disk)])
g.synchronize()
f = gmsh.model.mesh.field
curves = [t for d, t in gmsh.model.getBoundary(out, oriented=False)]
def side(t):
    x0, y0, _, x1, y1, _ = gmsh.model.getBoundingBox(1, t)
    if x1 - x0 < 1e-4:
        return "inlet" if x0 < 1e-4 else "outlet"
    return "walls" if y1 - y0 < 1e-4 else "cylinder"
dist = f.add("Distance")
f.setNumbers(dist, "CurvesList", [t for t in curves if side(t) == "cylinder"])
f.setNumber(dist, "NumPointsPerCurve", 400)
th = f.add("Threshold")
f.setNumber(th, "InField", dist); f.setNumber(th, "SizeMin", h_cyl); f.setNumber(th, "SizeMax", h_far)
f.setNumber(th, "DistMin", 0.005); f.setNumber(th, "DistMax", 0.3)
f.setAsBackgroundMesh(th)
# Quadrilateral layers on the cylinder: first cell h_wall, growth 1.15, 0.01 thick.
bl = f.add("BoundaryLayer")
f.setNumbers(bl, "CurvesList", [t for t in curves if side(t) == "cylinder"])
f.setNumber(bl, "Size", h_wall); f.setNumber(bl, "Ratio", 1.15); f.setNumber(bl, "Thickness", 0.01)
f.setNumber(bl, "Quads", 1)
f.setAsBoundaryLayer(bl)
for k in ("MeshSizeExtendFromBoundary", "MeshSizeFromPoints", "MeshSizeFromCurvature"):
    gmsh.option.setNumber("Mesh." + k, 0)
gmsh.option.setNumber("Mesh.RecombineAll", 1)
gmsh.option.setNumber("Mesh.Algorithm", 6)
if layer:
    surf = [t for d, t in out]
    ext = g.extrude([(2, t) for t in surf], 0, 0, 0.01, numElements=[1], recombine=True)
    g.synchronize()
    groups = {"inlet": [], "outlet": [], "walls": [], "cylinder": [], "frontAndBack": list(surf)}
    vols = [t for d, t in ext if d == 3]
    for d, t in gmsh.model.getBoundary([(3, v) for v in vols], oriented=False):
        x0, y0, z0, x1, y1, z1 = gmsh.model.getBoundingBox(2, t)
        if z1 - z0 < 1e-4:
            if t not in groups["frontAndBack"]:
                groups["frontAndBack"].append(t)
        elif x1 - x0 < 1e-4:
            groups["inlet" if x0 < 1e-4 else "outlet"].append(t)
        elif y1 - y0 < 1e-4:
            groups["walls"].append(t)
        else:
            groups["cylinder"].append(t)
    for k, v in groups.items():
        gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, v), k)
    gmsh.model.setPhysicalName(3, gmsh.model.addPhysicalGroup(3, vols), "fluid")
    gmsh.model.mesh.generate(3)
else:
    groups = {}
    for t in curves:
        groups.setdefault(side(t), []).append(t)
    for k, v in groups.items():
        gmsh.model.setPhysicalName(1, gmsh.model.addPhysicalGroup(1, v), k)
    gmsh.model.setPhysicalName(2, gmsh.model.addPhysicalGroup(2, [t for d, t in out]), "fluid")
    gmsh.model.mesh.generate(2)
gmsh.write(path)
gmsh.finalize()
"""


def cylinder_mesh(folder, name, sizes, layer):
    path = os.path.join(folder, name)
    subprocess.run([sys.executable, "-c", CYLINDER, path] + [str(h) for h in sizes] + ["1" if layer else "0"],
                   check=True)
    return path


def in_range(value, interval):
    lo, hi = interval
    return "ok" if lo <= value <= hi else "OUT"


# Far-field size, size at the cylinder, first layer of the meshes: 2D-1 on about 50k cells
# (on 8k and 31k cells the lift lies below Turek's interval), 2D-2 on about 8k.
CYLINDER_STEADY = (0.01, 0.0005, 0.0001)
CYLINDER_TRANSIENT = (0.02, 0.002, 0.0004)
# 2D-2's time step and steps: 8 s of flow at dt 0.005 meet the intervals on the 8k mesh;
# --quick's 4 s at dt 0.01 do not (the shedding has not reached its peaks).
CYLINDER_STEPS = (0.005, 1600)
CYLINDER_STEPS_QUICK = (0.01, 400)


def turek_rows(case, r, bands, judged, converged=True):
    """The lines of a cylinder case's figures against Turek's intervals; where ``judged``,
    each figure outside its interval (or a run that did not converge) is a missed goal."""
    mesh = f"{r['cells']}-cell mesh"
    lines = []
    if not converged:
        lines.append(f"  the run did not converge on the {mesh}"
                     + (": goal " + goal_check(False, f"cylinder {case} did not converge on the {mesh}") if judged else ""))
    for key, (lo, hi) in bands.items():
        value = float(r[key])
        ok = lo <= value <= hi  # False for NaN
        mark = "ok" if ok else "OUT"
        if judged:
            mark += ", goal " + goal_check(ok, f"cylinder {case} {key} {value:.5f} outside Turek's {lo} .. {hi} "
                                               f"on the {mesh}")
        lines.append(f"  {key:>8} {value:9.5f}   Turek {lo} .. {hi} on the {mesh}  {mark}")
    return lines


def cylinder(args):
    folder = tempfile.mkdtemp(prefix="qor-bench-cylinder-")
    flow = os.path.join(args.build, "bench", "flow")
    env = dict(os.environ, QORVANE_THREADS="8")
    try:
        msh = cylinder_mesh(folder, "cylinder.msh", CYLINDER_STEADY, False)
        r = json.loads(subprocess.run([flow, "cylinder", msh, "steady"], env=env, check=True, capture_output=True,
                                      text=True).stdout)
        print(f"\ncylinder 2D-1 (Re 20, steady), {r['cells']} cells, {r['iterations']} iterations, {r['seconds']:.1f} s")
        print("\n".join(turek_rows("2D-1", r, TUREK_2D1, True, r.get("converged", False))))
        dt, steps = CYLINDER_STEPS_QUICK if args.quick else CYLINDER_STEPS
        msh = cylinder_mesh(folder, "cylinder-coarse.msh", CYLINDER_TRANSIENT, False)
        import time
        t0 = time.perf_counter()
        # pinned to the processors pimpleFoam's ranks get, and timed as a whole process as it is
        r = json.loads(subprocess.run(["taskset", "-c", cores(8), flow, "cylinder", msh, "transient", str(dt),
                                       str(steps)], env=env, check=True, capture_output=True, text=True).stdout)
        process_s = (time.perf_counter() - t0) / (dt * steps)
        print(f"cylinder 2D-2 (Re 100, BDF2, dt {dt}, {steps} steps), {r['cells']} cells, {r['seconds']:.1f} s")
        print("\n".join(turek_rows("2D-2", r, TUREK_2D2, not args.quick)))
        if args.quick:
            left_out(f"cylinder 2D-2's intervals (judged at dt {CYLINDER_STEPS[0]} over {CYLINDER_STEPS[1]} steps)")
        line = (f"  wall time per simulated second, each process whole: ours {process_s:.1f} s (8 workers; "
                f"its time loop {r['seconds_per_simulated_second']:.1f} s)")
        if os.path.exists(FOAM_RC):
            ref = pimple_cylinder(folder, CYLINDER_TRANSIENT, dt, steps)
            # its forces are not read here: a ratio of answers never compared would be no verdict
            line += (f"  pimpleFoam {ref:.1f} s (8 ranks); no ratio: its answer is not compared here "
                     "(the vortex-shedding section compares both)")
        print(line)
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def pimple_cylinder(folder, sizes, dt, steps):
    case = os.path.join(folder, "foam")
    os.makedirs(os.path.join(case, "system"))
    os.makedirs(os.path.join(case, "constant"))
    os.makedirs(os.path.join(case, "0"))
    end = dt * steps
    inlet = "fixedValue; value uniform (0 0 0);"  # replaced by the profile once the mesh exists
    files = {
        "system/controlDict": ("dictionary", f"application pimpleFoam; startFrom startTime; startTime 0;\n"
                               f"stopAt endTime; endTime {end!r}; deltaT {dt!r}; writeControl timeStep;\n"
                               f"writeInterval {steps + 1}; runTimeModifiable false;\n"),
        "system/fvSchemes": ("dictionary", "ddtSchemes { default backward; }\n"
                             "gradSchemes { default Gauss linear; }\n"
                             "divSchemes { default none; div(phi,U) Gauss linearUpwind grad(U);\n"
                             "  div((nuEff*dev2(T(grad(U))))) Gauss linear; }\n"
                             "laplacianSchemes { default Gauss linear corrected; }\n"
                             "interpolationSchemes { default linear; } snGradSchemes { default corrected; }\n"),
        "system/fvSolution": ("dictionary", "solvers {\n"
                              "  p { solver GAMG; smoother GaussSeidel; tolerance 1e-7; relTol 0.001; }\n"
                              "  pFinal { $p; relTol 0; }\n"
                              "  \"(U|UFinal)\" { solver smoothSolver; smoother symGaussSeidel; tolerance 1e-8; relTol 0; }\n}\n"
                              "PIMPLE { nOuterCorrectors 1; nCorrectors 2; nNonOrthogonalCorrectors 1; }\n"),
        "system/decomposeParDict": ("dictionary", "numberOfSubdomains 8; method simple;\n"
                                    "simpleCoeffs { n (8 1 1); delta 0.001; }\n"),
        "constant/transportProperties": ("dictionary", "transportModel Newtonian; nu 0.001;\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; internalField uniform (0 0 0);\n"
                f"boundaryField {{ inlet {{ type {inlet} }}\n  outlet {{ type zeroGradient; }}\n"
                "  walls { type noSlip; } cylinder { type noSlip; } frontAndBack { type empty; } }\n"),
        "0/p": ("volScalarField", "dimensions [0 2 -2 0 0 0 0]; internalField uniform 0;\n"
                "boundaryField { inlet { type zeroGradient; } outlet { type fixedValue; value uniform 0; }\n"
                "  walls { type zeroGradient; } cylinder { type zeroGradient; } frontAndBack { type empty; } }\n"),
    }
    for name, (cls, body) in files.items():
        with open(os.path.join(case, name), "w") as f:
            f.write(HEADER.format(cls=cls, obj=os.path.basename(name)) + body)
    cylinder_mesh(case, "cylinder.msh", sizes, True)
    foam(case, "gmshToFoam cylinder.msh")
    set_types(case, {"frontAndBack": "empty", "walls": "wall", "cylinder": "wall"})
    # The parabolic inlet profile at the inlet face centres.
    foam(case, "postProcess -func writeCellCentres -time 0")
    text = open(os.path.join(case, "0", "C")).read()
    block = text[text.index("inlet", text.index("boundaryField")):]
    start = block.index("(", block.index("List<vector>")) + 1
    count = int(re.search(r"List<vector>\s*(\d+)", block).group(1))
    centres = re.findall(r"\(([^()]*)\)", block[start:])[:count]
    values = []
    for c in centres:
        y = float(c.split()[1])
        values.append(f"({4 * 1.5 * y * (0.41 - y) / 0.41 ** 2!r} 0 0)")
    u = open(os.path.join(case, "0", "U")).read()
    u = u.replace("inlet { type fixedValue; value uniform (0 0 0); }",
                  f"inlet {{ type fixedValue; value nonuniform List<vector> {count} ({' '.join(values)}); }}")
    open(os.path.join(case, "0", "U"), "w").write(u)
    for name in ("C", "Cx", "Cy", "Cz"):
        path = os.path.join(case, "0", name)
        if os.path.exists(path):
            os.remove(path)
    foam(case, "decomposePar -force")
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import _foam
    _, seconds, _ = _foam.timed(FOAM_RC, case, f"taskset -c {cores(8)} mpirun --allow-run-as-root --oversubscribe "
                                "--bind-to none --mca mpi_yield_when_idle 1 -np 8 pimpleFoam -parallel")
    return seconds / end


# The shedding example solved as a script solves it, in a process of its own: its figures,
# the wall time of the solve and the digest of the mesh file it made.
SHEDDING_OURS = r"""
import hashlib, json, sys, time
sys.path.insert(0, sys.argv[1])
from qorvane.gui.templates import cylinder_shedding_2d
from qorvane.study import Study
s = Study.from_project(cylinder_shedding_2d())
s.mesh()
mesh, spec = s.meshed
digest = hashlib.sha256(open(spec["base"], "rb").read()).hexdigest()
t0 = time.perf_counter()
r = s.solve()
seconds = time.perf_counter() - t0
s.close()
print(json.dumps(dict(r.raw["values"]["shedding"], seconds=seconds, digest=digest, cells=mesh.n_cells)))
"""


def read_msh2(path):
    """Nodes {tag: (x, y, z)}, physical names {tag: name} and elements [(type, physical, nodes)]
    of an MSH 2.2 ASCII file."""
    with open(path) as f:
        lines = f.read().splitlines()
    names, nodes, elements = {}, {}, []
    i = 0
    while i < len(lines):
        head = lines[i]
        if head in ("$PhysicalNames", "$Nodes", "$Elements"):
            n = int(lines[i + 1])
            for row in lines[i + 2:i + 2 + n]:
                w = row.split()
                if head == "$PhysicalNames":
                    names[int(w[1])] = w[2].strip('"')
                elif head == "$Nodes":
                    nodes[int(w[0])] = tuple(float(x) for x in w[1:4])
                else:
                    ntags = int(w[2])
                    elements.append((int(w[1]), int(w[3]), [int(x) for x in w[3 + ntags:]]))
            i += n + 2
        i += 1
    return nodes, names, elements


def extrude_msh(src, dst, depth):
    """The 2D mesh `src` (lines, triangles, quadrilaterals) as one layer of prisms and hexahedra
    `depth` thick: boundary lines become faces of their physical names, the two layers of
    faces "frontAndBack", the cells "fluid"."""
    nodes, names, elements = read_msh2(src)
    top = {t: len(nodes) + k + 1 for k, t in enumerate(nodes)}
    number = {t: k + 1 for k, t in enumerate(nodes)}
    tags = {}
    faces, cells = [], []
    for kind, phys, ns in elements:
        if kind == 1:
            a, b = number[ns[0]], number[ns[1]]
            tags.setdefault(names[phys], len(tags) + 1)
            faces.append((tags[names[phys]], [a, b, top[ns[1]], top[ns[0]]]))
        elif kind in (2, 3):
            low = [number[t] for t in ns]
            cells.append((6 if kind == 2 else 5, low + [top[t] for t in ns]))
            faces.append(("fb", low[::-1]))
            faces.append(("fb", [top[t] for t in ns]))
    fb, fluid = len(tags) + 1, len(tags) + 2
    with open(dst, "w") as f:
        f.write(f"$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n{len(tags) + 2}\n")
        for name, tag in tags.items():
            f.write(f'2 {tag} "{name}"\n')
        f.write(f'2 {fb} "frontAndBack"\n3 {fluid} "fluid"\n$EndPhysicalNames\n')
        f.write(f"$Nodes\n{2 * len(nodes)}\n")
        for layer, z in ((0, 0.0), (1, depth)):
            for k, (x, y, _z) in enumerate(nodes.values()):
                f.write(f"{1 + k + layer * len(nodes)} {x!r} {y!r} {z!r}\n")
        f.write(f"$EndNodes\n$Elements\n{len(faces) + len(cells)}\n")
        for e, (phys, ns) in enumerate(faces):
            tag = fb if phys == "fb" else phys
            f.write(f"{e + 1} {3 if len(ns) == 4 else 2} 2 {tag} {tag} " + " ".join(map(str, ns)) + "\n")
        for e, (kind, ns) in enumerate(cells):
            f.write(f"{len(faces) + e + 1} {kind} 2 {fluid} {fluid} " + " ".join(map(str, ns)) + "\n")
        f.write("$EndElements\n")
    return sorted(tags)


# pimpleFoam's rows: (label, our scheme it matches or None, its convection scheme of U).
# Our central scheme interpolates with the cell gradients, as skewCorrected linear does;
# plain linear drops that correction on the skewed cells of a free mesh.
FOAM_SHEDDING = [("skewCorrected linear", "central", "Gauss skewCorrected linear"),
                 ("linear", None, "Gauss linear"),
                 ("linearUpwind", "linear_upwind", "Gauss linearUpwind grad(U)")]


def pimple_shedding(folder, msh, div, settings):
    """pimpleFoam, serial on one processor, on the one-layer copy of the 2D mesh `msh` with
    the example's conditions and the convection scheme `div`: (strouhal, cd_mean, periods,
    wall seconds)."""
    from qorvane import didari

    U, D, nu = 1.0, 1.0, settings["nu"]
    dt, steps = settings["dt"], settings["steps"]
    os.makedirs(folder, exist_ok=True)
    patches = extrude_msh(msh, os.path.join(folder, "mesh.msh"), 1.0)
    assert {"inlet", "outlet", "sides", "body"} <= set(patches), patches
    write_case(folder, {
        "system/controlDict": ("dictionary", f"application pimpleFoam; startFrom startTime; startTime 0;\n"
                               f"stopAt endTime; endTime {dt * steps!r}; deltaT {dt!r}; writeControl timeStep;\n"
                               f"writeInterval {steps}; runTimeModifiable false;\n"
                               "functions { coeffs { type forceCoeffs; libs (\"libforces.so\"); "
                               "writeControl timeStep; writeInterval 1; patches (body); rho rhoInf; "
                               f"rhoInf 1; liftDir (0 1 0); dragDir (1 0 0); pitchAxis (0 0 1); CofR (0 0 0); "
                               f"magUInf {U!r}; lRef {D!r}; Aref {D!r}; }} }}\n"),
        "system/fvSchemes": ("dictionary", "ddtSchemes { default backward; }\n"
                             "gradSchemes { default Gauss linear; }\n"
                             f"divSchemes {{ default none; div(phi,U) {div};\n"
                             "  div((nuEff*dev2(T(grad(U))))) Gauss linear; }\n"
                             "laplacianSchemes { default Gauss linear corrected; }\n"
                             "interpolationSchemes { default linear; } snGradSchemes { default corrected; }\n"),
        "system/fvSolution": ("dictionary", "solvers {\n"
                              "  \"(p|pFinal)\" { solver GAMG; smoother GaussSeidel; tolerance 1e-7; relTol 0.01; }\n"
                              "  \"(U|UFinal)\" { solver smoothSolver; smoother symGaussSeidel; tolerance 1e-8; "
                              "relTol 0.1; }\n}\n"
                              f"PIMPLE {{ nOuterCorrectors {settings['max_outer']}; nCorrectors 2; "
                              "nNonOrthogonalCorrectors 1;\n"
                              f"  residualControl {{ p {{ tolerance {settings['tol']!r}; relTol 0; }}\n"
                              f"  U {{ tolerance {settings['tol']!r}; relTol 0; }} }} }}\n"
                              "relaxationFactors { equations { \".*\" 1; } }\n"),
        "constant/transportProperties": ("dictionary", f"transportModel Newtonian; nu {nu!r};\n"),
        "constant/turbulenceProperties": ("dictionary", "simulationType laminar;\n"),
        "0/U": ("volVectorField", "dimensions [0 1 -1 0 0 0 0]; "
                f"internalField uniform ({settings['u0'][0]!r} {settings['u0'][1]!r} 0);\n"
                f"boundaryField {{ inlet {{ type fixedValue; value uniform ({U!r} 0 0); }}\n"
                "  outlet { type zeroGradient; } sides { type symmetry; } body { type noSlip; }\n"
                "  frontAndBack { type empty; } }\n"),
        "0/p": ("volScalarField", "dimensions [0 2 -2 0 0 0 0]; internalField uniform 0;\n"
                "boundaryField { inlet { type zeroGradient; } outlet { type fixedValue; value uniform 0; }\n"
                "  sides { type symmetry; } body { type zeroGradient; } frontAndBack { type empty; } }\n"),
    })
    foam(folder, "gmshToFoam mesh.msh")
    set_types(folder, {"frontAndBack": "empty", "body": "wall", "sides": "symmetry"})
    if HERE not in sys.path:
        sys.path.insert(0, HERE)
    import _foam
    # its process alone, as ours: not the shell's sourcing of OpenFOAM's environment
    _, seconds, _ = _foam.timed(FOAM_RC, folder, "taskset -c " + cores(1) + " pimpleFoam")
    path = glob.glob(os.path.join(folder, "postProcessing", "coeffs", "*", "coefficient*.dat"))[0]
    lines = open(path).read().splitlines()
    columns = [line[1:].split() for line in lines if line.startswith("# Time")][-1]
    rows = [[float(x) for x in line.split()] for line in lines if line.strip() and not line.startswith("#")]
    t, cd, cl = ([r[columns.index(k)] for r in rows] for k in ("Time", "Cd", "Cl"))
    got = didari.shedding(t, cd, cl, U, D)
    return got["strouhal"], got["cd_mean"], got["periods"], seconds


def shedding(args):
    sys.path.insert(0, os.path.dirname(HERE))
    from qorvane.gui import runner
    from qorvane.gui.templates import cylinder_shedding_2d

    p = cylinder_shedding_2d()
    sv = p["solver"]
    settings = {"nu": p["fluid"]["viscosity"] / p["fluid"]["density"], "dt": sv["dt"], "steps": sv["steps"],
                "max_outer": sv["max_outer"], "tol": sv["tol"], "u0": p["initial"]["velocity"]}
    folder = tempfile.mkdtemp(prefix="qor-bench-shedding-")
    try:
        # Gmsh's mesh moves with the size of its process's environment, even with address-space
        # randomisation off: mesh with the environment our runs get (a one-digit worker count)
        given = os.environ.get("QORVANE_THREADS")
        os.environ["QORVANE_THREADS"] = "8"
        try:
            _mesh, spec = runner.build_mesh(p, os.path.join(folder, "mesh"))
        finally:
            if given is None:
                os.environ.pop("QORVANE_THREADS")
            else:
                os.environ["QORVANE_THREADS"] = given
        import hashlib
        digest = hashlib.sha256(open(spec["base"], "rb").read()).hexdigest()
        def ours(workers):
            env = dict(os.environ, QORVANE_THREADS=str(workers))
            pin = ["taskset", "-c", cores(workers)]
            out = json.loads(subprocess.run(pin + [sys.executable, "-c", SHEDDING_OURS, os.path.dirname(HERE)],
                                            env=env, check=True, capture_output=True, text=True).stdout)
            assert out["digest"] == digest, "the example meshed differently in another process"
            return out

        def row(who, st, cd, periods, seconds):
            dst = 100 * (st / SHEDDING_PUBLISHED["strouhal"] - 1)
            dcd = 100 * (cd / SHEDDING_PUBLISHED["cd_mean"] - 1)
            print(f"  {who:40s} St {st:.4f} ({dst:+.2f} %)  Cd {cd:.4f} ({dcd:+.2f} %)  "
                  f"{periods} periods  {seconds:7.1f} s  ({load()})", flush=True)

        r = ours(8)
        print(f"\nvortex shedding example (Re 100, {sv['scheme']} scheme, dt {sv['dt']}, {sv['steps']} steps), "
              f"{r['cells']} cells; published St {SHEDDING_PUBLISHED['strouhal']}, "
              f"Cd {SHEDDING_PUBLISHED['cd_mean']}")
        row("ours (Study, 8 workers)", r["strouhal"], r["cd_mean"], r["periods"], r["seconds"])
        if args.quick:
            left_out("the one-worker run and pimpleFoam's (the time goal against pimpleFoam)")
            return
        if not os.path.exists(FOAM_RC):
            print("  OpenFOAM not installed (scripts/install-deps --bench): no pimpleFoam run, the goal "
                  "against it NOT checked")
            goal_check(False, "vortex shedding against pimpleFoam: not checked (no OpenFOAM)")
            return
        r = ours(1)
        row("ours (Study, 1 worker)", r["strouhal"], r["cd_mean"], r["periods"], r["seconds"])
        for k, (label, scheme, div) in enumerate(FOAM_SHEDDING):
            st, cd, periods, seconds = pimple_shedding(os.path.join(folder, f"foam-{k}"), spec["base"], div,
                                                       settings)
            row(f"pimpleFoam {label} (serial)", st, cd, periods, seconds)
            if scheme == sv["scheme"]:
                # the pair the goal compares runs in turn --repeat times, the fastest of each kept
                for j in range(1, max(1, args.repeat)):
                    again = ours(1)
                    if (again["strouhal"], again["cd_mean"]) != (r["strouhal"], r["cd_mean"]):
                        print("  NOT the same shedding in every run of ours", flush=True)
                        goal_check(False, "vortex shedding: our runs differ")
                    r = min(r, again, key=lambda rec: rec["seconds"])
                    more = pimple_shedding(os.path.join(folder, f"foam-{k}-{j}"), spec["base"], div, settings)
                    if more[3] < seconds:
                        st, cd, periods, seconds = more
                print(f"  fastest of {max(1, args.repeat)} runs in turn: ours {r['seconds']:.1f} s, pimpleFoam "
                      f"{seconds:.1f} s", flush=True)
                # one answer: both Strouhal numbers and mean drags within SHEDDING_AGREE of each other
                alike = (abs(st - r["strouhal"]) <= SHEDDING_AGREE * st
                         and abs(cd - r["cd_mean"]) <= SHEDDING_AGREE * cd)
                if alike:
                    ratio = r["seconds"] / seconds
                    print(f"  wall time on one processor: ours / pimpleFoam {ratio:.2f} (goal <= 1: "
                          f"{goal_check(ratio <= 1, 'vortex shedding, one processor, against pimpleFoam')})")
                else:
                    print(f"  St or Cd more than {SHEDDING_AGREE:.0%} apart from pimpleFoam's: no ratio "
                          f"({goal_check(False, 'vortex shedding: the answers differ')})")
    finally:
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    sys.exit(main())
