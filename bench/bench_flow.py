"""Incompressible flow: the lid-driven cavity against Ghia, Ghia and Shin
(1982) at 128 x 128, and the time per cell and outer iteration at about a
million cells against OpenFOAM's simpleFoam (laminar) on the same mesh.

Usage: /usr/bin/python3 bench/bench_flow.py [--build DIR] [--quick]

Accuracy: DIR/bench/flow runs the 128 x 128 quad cavity (linear upwind,
SIMPLEC) to convergence at Re 100 and Re 1000 and prints the centreline
extrema beside Ghia's values with their deviations (goal: within 2 %).

Speed: the same cavity of N x N cells (N = 1000, --quick 300) runs a fixed
number of outer iterations with 1 and with 8 worker threads. The mesh is
written as one layer of hexahedra in MSH 2.2 and converted by gmshToFoam
(front and back made empty: a 2D case); simpleFoam runs the same number of
SIMPLEC iterations serially and on 8 ranks (decomposePar, method simple).
Both report seconds per cell and iteration with the first iteration
excluded; the ratio is ours / simpleFoam's (goal: at most 1). OpenFOAM
comes from scripts/install-deps --bench; without it only our side runs.
"""

import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
FOAM_RC = "/usr/share/openfoam/etc/bashrc"
GHIA = {100: (-0.21090, 0.17527, -0.24533), 1000: (-0.38289, 0.37095, -0.51550)}


def run_ours(build, n, re_, iterations, threads):
    env = dict(os.environ, QORVANE_THREADS=str(threads))
    out = subprocess.run([os.path.join(build, "bench", "flow"), str(n), str(re_), str(iterations)], env=env,
                         check=True, capture_output=True, text=True).stdout
    return json.loads(out)


def write_msh(path, n):
    """The unit square of n x n cells as one layer of hexahedra (z 0 .. 1/n)."""
    dz = 1.0 / n
    with open(path, "w") as f:
        f.write("$MeshFormat\n2.2 0 8\n$EndMeshFormat\n$PhysicalNames\n4\n"
                '2 1 "lid"\n2 2 "walls"\n2 3 "frontAndBack"\n3 4 "fluid"\n$EndPhysicalNames\n$Nodes\n')
        m = n + 1
        f.write(f"{2 * m * m}\n")
        lines = []
        for k in range(2):
            for j in range(m):
                y = j / n
                for i in range(m):
                    lines.append(f"{1 + i + m * j + m * m * k} {i / n!r} {y!r} {k * dz!r}\n")
        f.writelines(lines)
        f.write("$EndNodes\n$Elements\n")

        def v(i, j, k):
            return 1 + i + m * j + m * m * k
        els = []
        for i in range(n):
            els.append((1, (v(i, n, 0), v(i + 1, n, 0), v(i + 1, n, 1), v(i, n, 1))))
            els.append((2, (v(i, 0, 0), v(i + 1, 0, 0), v(i + 1, 0, 1), v(i, 0, 1))))
            els.append((2, (v(0, i, 0), v(0, i + 1, 0), v(0, i + 1, 1), v(0, i, 1))))
            els.append((2, (v(n, i, 0), v(n, i + 1, 0), v(n, i + 1, 1), v(n, i, 1))))
        for j in range(n):
            for i in range(n):
                els.append((3, (v(i, j, 0), v(i, j + 1, 0), v(i + 1, j + 1, 0), v(i + 1, j, 0))))
                els.append((3, (v(i, j, 1), v(i + 1, j, 1), v(i + 1, j + 1, 1), v(i, j + 1, 1))))
        hexes = [(4, (v(i, j, 0), v(i + 1, j, 0), v(i + 1, j + 1, 0), v(i, j + 1, 0),
                      v(i, j, 1), v(i + 1, j, 1), v(i + 1, j + 1, 1), v(i, j + 1, 1)))
                 for j in range(n) for i in range(n)]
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


def foam_case(folder, n, re_, iterations):
    os.makedirs(os.path.join(folder, "system"))
    os.makedirs(os.path.join(folder, "constant"))
    os.makedirs(os.path.join(folder, "0"))
    files = {
        "system/controlDict": ("dictionary", f"application simpleFoam; startFrom startTime; startTime 0;\n"
                               f"stopAt endTime; endTime {iterations}; deltaT 1; writeControl timeStep;\n"
                               f"writeInterval {iterations + 1}; writeFormat binary; runTimeModifiable false;\n"),
        "system/fvSchemes": ("dictionary", "ddtSchemes { default steadyState; }\n"
                             "gradSchemes { default Gauss linear; }\n"
                             "divSchemes { default none; div(phi,U) bounded Gauss linearUpwind grad(U);\n"
                             "  div((nuEff*dev2(T(grad(U))))) Gauss linear; }\n"
                             "laplacianSchemes { default Gauss linear corrected; }\n"
                             "interpolationSchemes { default linear; } snGradSchemes { default corrected; }\n"),
        "system/fvSolution": ("dictionary", "solvers {\n"
                              "  p { solver GAMG; smoother GaussSeidel; tolerance 0; relTol 0.001; }\n"
                              "  U { solver smoothSolver; smoother symGaussSeidel; tolerance 0; relTol 0.01; }\n}\n"
                              "SIMPLE { consistent yes; nNonOrthogonalCorrectors 0; pRefCell 0; pRefValue 0; }\n"
                              "relaxationFactors { equations { U 0.8; } fields { p 1.0; } }\n"),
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
    write_msh(os.path.join(folder, "cavity.msh"), n)
    foam(folder, "gmshToFoam cavity.msh")
    # The front and back faces become empty patches: a 2D case.
    boundary = os.path.join(folder, "constant", "polyMesh", "boundary")
    text = open(boundary).read()
    text = re.sub(r"(frontAndBack\s*\{\s*type\s+)\w+", r"\1empty", text)
    text = re.sub(r"(walls\s*\{\s*type\s+)\w+", r"\1wall", text)
    text = re.sub(r"(lid\s*\{\s*type\s+)\w+", r"\1wall", text)
    open(boundary, "w").write(text)


def foam(folder, command):
    return subprocess.run(["bash", "-c", f". {FOAM_RC} >/dev/null 2>&1; cd {folder} && {command}"], check=True,
                          capture_output=True, text=True).stdout


def foam_seconds(log, cells):
    times = [float(t) for t in re.findall(r"^ExecutionTime = ([0-9.eE+-]+) s", log, re.M)]
    if len(times) < 2:
        raise RuntimeError("simpleFoam printed fewer than two iterations")
    return (times[-1] - times[0]) / (cells * (len(times) - 1)), len(times)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    print("cavity 128 x 128 against Ghia, Ghia and Shin (1982)")
    print(f"{'Re':>6} {'':>6} {'ours':>9} {'Ghia':>9} {'dev %':>7}")
    for re_ in (100, 1000):
        r = run_ours(args.build, 128, re_, 0, 8)
        for key, ref in zip(("u_min", "v_max", "v_min"), GHIA[re_]):
            print(f"{re_:>6} {key:>6} {r[key]:>9.5f} {ref:>9.5f} {100 * (r[key] / ref - 1):>7.2f}")
        print(f"{'':>6} {r['iterations']} iterations, {r['run_s']:.1f} s, converged {r['converged']}")

    n = 300 if args.quick else 1000
    iterations = 10 if args.quick else 20
    print(f"\ncavity {n} x {n}: seconds per cell and outer iteration over {iterations} iterations")
    have_foam = os.path.exists(FOAM_RC)
    folder = tempfile.mkdtemp(prefix="qor-bench-flow-")
    try:
        if have_foam:
            foam_case(folder, n, 1000, iterations)
        for workers in (1, 8):
            ours = run_ours(args.build, n, 1000, iterations, workers)
            line = f"{workers} worker(s): ours {ours['s_per_cell_iter']:.3e}"
            if have_foam:
                if workers == 1:
                    log = foam(folder, "simpleFoam")
                else:
                    foam(folder, "decomposePar -force")
                    log = foam(folder, f"mpirun --allow-run-as-root --oversubscribe -np {workers} simpleFoam -parallel")
                ref, count = foam_seconds(log, n * n)
                line += f"  simpleFoam {ref:.3e}  ratio {ours['s_per_cell_iter'] / ref:.2f} (goal <= 1)"
            print(line, flush=True)
        if not have_foam:
            print("OpenFOAM not installed (scripts/install-deps --bench): no reference")
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
