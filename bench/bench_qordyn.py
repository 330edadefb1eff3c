"""QorDyn explicit run: element-steps per second of the engine against plain NumPy.

Usage: /usr/bin/python3 bench/bench_qordyn.py [--build DIR] [--quick]
       [--cubes 26x26x25] [--steps 1000] [--ref-steps N] [--repeat R]

A box of about 100,000 tetrahedra (--quick: about 20,000), its base held, falls
under sudden gravity (no floor, one body): Scene.run integrates it for --steps
steps. The reference is the same co-rotational update written as the obvious
vectorised NumPy over stacks of E x 3 x 3 matrices (np.matmul, np.linalg.inv for
the Newton steps of the polar decomposition, SVD for the unsettled elements, one
bincount scatter), stepped in the same way for --ref-steps steps (default: as
many) in this run, keeping what the engine's run keeps at its default frames (60):
at each frame the positions, the nodal von Mises stresses (volume-weighted means of
the elements' at each node), the kinetic and strain energies, and between the frames
the largest nodal stress, sampled as often as the engine samples it. Each code runs
in a process of its own on the cores this one may use with NumPy's BLAS on one
thread, the two alternating, --repeat times (default 2), the best of each kept.
Ours is timed around the user's call, ``Scene.run(duration)`` at its default frames
(the window's dynamics run keeps as many unless set otherwise; its preparation of the
scene included); the reference around its preparation (the scene's own, which it
borrows) and its steps. Printed: element-steps per second of each and, where both
answers agree, their ratio: the mean top displacement after the reference's
steps (the engine run again, untimed, for that many where --ref-steps differs)
within 1e-4 of each other, relative (the reference's polar decomposition is
its own: 3e-5 apart after 100 steps); answers that differ give no ratio and
exit 1, and so do engine runs that do not all give one answer.

No goal is set for the ratio: it is printed, not judged (the bench fails only on
answers that differ); both rates are those of this run.
"""

import argparse
import inspect
import json
import os
import subprocess
import sys
import time

import numpy as np

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from qorvane.qordyn import Scene  # noqa: E402
from tests.test_qordyn import box_tets  # noqa: E402

MATERIAL = {"E": 1e6, "nu": 0.3, "density": 1000.0, "name": "soft"}
#: The frames a run keeps at its default (``Scene.run``'s, and the window's dynamics setting).
FRAMES = inspect.signature(Scene.run).parameters["frames"].default


def scene(cubes):
    X, C = box_tets(*cubes, size=tuple(0.04 * n for n in cubes))
    s = Scene(3).gravity()
    s.add_mesh("box", X, C, MATERIAL, fixed=np.flatnonzero(X[:, 2] == 0.0))
    return s


def rotations(F):
    X = F.copy()
    for _ in range(3):
        X = 0.5 * (X + np.linalg.inv(X).transpose(0, 2, 1))
    err = np.abs(X.transpose(0, 2, 1) @ X - np.eye(3)).max(axis=(1, 2))
    bad = ~(err < 1e-9)
    if bad.any():
        U, _, Vt = np.linalg.svd(F[bad])
        R = U @ Vt
        neg = np.linalg.det(R) < 0
        U[neg, :, -1] *= -1
        R[neg] = U[neg] @ Vt[neg]
        X[bad] = R
    return X


def reference(s, steps, dt, frames=FRAMES):
    """The co-rotational update in plain NumPy, the obvious way, keeping what ``Scene.run``
    keeps of a run of ``frames`` frames (positions, nodal von Mises stresses, kinetic and strain
    energy at each frame, the largest nodal stress sampled between them as often); returns
    (x, seconds), the scene's preparation timed with the steps as ``Scene.run`` times its own."""
    t0 = time.perf_counter()
    pr = s._prepare()
    C, Dinv, G, N = pr["C"], pr["Dinv"], pr["G"], len(pr["X"])
    mu2, lamI, idx, m = pr["mu2"], pr["lamI"], pr["idx"], pr["mass"][:, None]
    x, v = pr["X"].copy(), np.zeros_like(pr["X"])
    fixed, g = pr["fixed"], s.g[None, :]
    vol, corners = pr["vol"], C.reshape(-1)
    vol_at_node = np.maximum(np.bincount(corners, weights=np.repeat(vol, 4), minlength=N), 1e-300)
    every = max(1, steps // max(1, frames))
    probe = max(1, every // Scene.PEAK_SAMPLES)
    kept, peak = [], np.zeros(N)

    def internal(x, R):
        xc = x[C]
        F = (xc[:, 1:] - xc[:, :1]).transpose(0, 2, 1) @ Dinv
        S = R.transpose(0, 2, 1) @ F
        eps = 0.5 * (S + S.transpose(0, 2, 1)) - np.eye(3)
        sig = mu2 * eps + lamI * np.trace(eps, axis1=1, axis2=2)[:, None, None]
        H = R @ sig @ G
        fc = np.concatenate([-H.sum(axis=2)[:, None, :], H.transpose(0, 2, 1)], axis=1)
        return np.bincount(idx, weights=fc.reshape(-1), minlength=N * 3).reshape(N, 3), sig, eps

    def nodal_vm(sig):
        dev = sig - np.trace(sig, axis1=1, axis2=2)[:, None, None] * np.eye(3) / 3.0
        vm = np.sqrt(1.5 * np.einsum("eij,eij->e", dev, dev))
        return np.bincount(corners, weights=np.repeat(vol * vm, 4), minlength=N) / vol_at_node

    def record(R):  # the stresses where the run stands, on the rotations it holds
        _, sig, eps = internal(x, R)
        nodal = nodal_vm(sig)
        np.maximum(peak, nodal, out=peak)
        kept.append((x.astype(np.float32), nodal.astype(np.float32),
                     0.5 * np.sum(m[:, 0] * np.einsum("ij,ij->i", v, v)),
                     np.sum(0.5 * vol * np.einsum("eij,eij->e", sig, eps))))

    xc = x[C]
    R = rotations((xc[:, 1:] - xc[:, :1]).transpose(0, 2, 1) @ Dinv)
    record(R)
    for step in range(1, steps + 1):
        if step % Scene.ROT_EVERY == 0:
            xc = x[C]
            R = rotations((xc[:, 1:] - xc[:, :1]).transpose(0, 2, 1) @ Dinv)
        f, sig, _ = internal(x, R)
        if step % probe == 0 and step % every != 0:
            np.maximum(peak, nodal_vm(sig), out=peak)
        f += m * g
        v += dt * f / m
        v[fixed] = 0.0
        x += dt * v
        if step % every == 0 or step == steps:
            record(R)
    return x, time.perf_counter() - t0


def side(code, cubes, steps):
    """One code's run in this process: {"seconds", "steps", "top"} (the mean top
    displacement after its steps) as JSON on the last line."""
    s = scene(cubes)
    top = np.flatnonzero(np.isclose(s._X[0][:, 2], s._X[0][:, 2].max()))
    dt = s.time_step()
    if code == "qordyn":
        t0 = time.perf_counter()
        r = s.run(steps * dt)  # the user's call: its frames are the window's too
        seconds = time.perf_counter() - t0
        done, x = r.steps, r.X[-1]
    else:
        x, seconds = reference(s, steps, dt)
        done = steps
    print(json.dumps({"seconds": seconds, "steps": done, "elements": len(s.cells),
                      "nodes": s.n_nodes, "dt": dt,
                      "top": float(np.mean(x[top, 2] - s._X[0][top, 2]))}))


def child(code, cubes, steps):
    # NumPy's BLAS on one thread in both: equal threads (left free, OpenBLAS's idle
    # threads spin on a loaded machine and the reference ran 20 times slower)
    env = dict(os.environ, OPENBLAS_NUM_THREADS="1", OMP_NUM_THREADS="1")
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", code,
                          "--cubes", "x".join(map(str, cubes)), "--steps", str(steps)],
                         capture_output=True, text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"the {code} run failed: {out.stderr.strip()[-600:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", help="unused: the engine is pure Python")
    ap.add_argument("--quick", action="store_true", help="about 20,000 elements, 100 steps")
    ap.add_argument("--cubes", default=None, help="cubes along x, y, z (6 tetrahedra each)")
    ap.add_argument("--steps", type=int, default=None)
    ap.add_argument("--ref-steps", type=int, default=None)
    ap.add_argument("--repeat", type=int, default=2)
    ap.add_argument("--side", choices=("qordyn", "numpy"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    cubes = tuple(int(n) for n in (args.cubes or ("15x15x15" if args.quick else "26x26x25")).split("x"))
    steps = args.steps or (100 if args.quick else 1000)
    ref_steps = args.ref_steps or steps
    if args.side:
        side(args.side, cubes, steps)
        return 0

    best, answers = {}, set()
    for _ in range(args.repeat):        # alternating, each code in a process of its own
        for code, n in (("qordyn", steps), ("numpy", ref_steps)):
            rec = child(code, cubes, n)
            if code == "qordyn":
                answers.add((rec["steps"], rec["top"]))
            if code not in best or rec["seconds"] < best[code]["seconds"]:
                best[code] = rec
    ours, ref = best["qordyn"], best["numpy"]
    if len(answers) > 1:  # the fastest run is kept: every other run must have answered it
        print(f"the engine's runs gave {len(answers)} answers (steps, top displacement): "
              f"{sorted(answers)}: no ratio")
        return 1
    E = ours["elements"]
    engine_rate = E * ours["steps"] / ours["seconds"]
    ref_rate = E * ref_steps / ref["seconds"]
    print(f"elements {E}, nodes {ours['nodes']}, steps {ours['steps']} (reference {ref_steps}), "
          f"dt {ours['dt']:.3g} s, best of {args.repeat}, each in its own process")
    print(f"{'':12s} {'seconds':>10s} {'element-steps/s':>16s}")
    print(f"{'qordyn':12s} {ours['seconds']:10.2f} {engine_rate:16.3e}")
    print(f"{'numpy':12s} {ref['seconds']:10.2f} {ref_rate:16.3e}")
    check = ours
    if ref_steps != ours["steps"]:  # the engine's answer after as many steps as the reference's
        check = child("qordyn", cubes, ref_steps)
    a, b = check["top"], ref["top"]
    print(f"top displacement after {ref_steps} steps: qordyn {a:.9g} m ({check['steps']} steps), "
          f"numpy {b:.9g} m")
    if check["steps"] != ref_steps or not abs(a - b) <= 1e-4 * abs(b):
        print("the answers differ: no ratio")
        return 1
    print(f"ratio (qordyn / plain numpy): {engine_rate / ref_rate:.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
