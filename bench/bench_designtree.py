"""Flat faces of a part's display mesh: the face pick against a per-triangle loop.

Usage: /usr/bin/python3 bench/bench_designtree.py [--build DIR] [--quick] [--rounds 2]

The part is the angle bracket of the examples, meshed by Gmsh at the fine drawing
quality (1 mm elements; 3 mm with --quick) once, in this process; its display mesh is
written to a file that each code's process reads, so that both work on the same
triangles (Gmsh meshes differently in each process). The face pick is timed as the user
meets it, ``flat_faces(mm)`` on the display mesh the build hands over: the build's worker
orients that mesh once (``mm.oriented()``, timed and printed on its own: it runs off the
window's thread) and the mesh keeps it, so the first pick after a build and every later
pick cost the same. The loop orients the mesh afresh by the same function, as a pick
without the kept orientation must, then takes every triangle on its own (cross product,
length, dot product with the face normal). Each code runs in processes of its own, --rounds
of each in turn (the fastest kept; pin the bench with taskset: every process inherits the
cores). Prints the times and the ratio, checks that both find the same orientation and flat
faces (some), centres and normals, and fails below 20 times faster. ``--build`` is accepted
and unused.
"""

import argparse
import json
import os
import pickle
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from qorvane import drawing as D  # noqa: E402
from qorvane import geometry  # noqa: E402
from qorvane.gui import _designtree as T  # noqa: E402
from qorvane.gui.templates import bracket_design_3d  # noqa: E402

import _skip

GOAL = 20.0  # the face pick at least this many times faster than the per-triangle loop


def loop_flat_faces(mm, oriented):
    """The same table, one triangle at a time."""
    X = mm.nodes
    out = {}
    k = 0
    for tag, tris in mm.faces.items():
        tris = np.asarray(tris).reshape(-1, 3)
        m = len(tris)
        if m == 0:
            continue
        rows = oriented[k:k + m]
        k += m
        ws, areas = [], []
        sx = sy = sz = 0.0
        total = 0.0
        for a, b, c in rows.tolist():
            p0, p1, p2 = X[a], X[b], X[c]
            e1 = (p1[0] - p0[0], p1[1] - p0[1], p1[2] - p0[2])
            e2 = (p2[0] - p0[0], p2[1] - p0[1], p2[2] - p0[2])
            w = (e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
                 e1[0] * e2[1] - e1[1] * e2[0])
            area = (w[0] ** 2 + w[1] ** 2 + w[2] ** 2) ** 0.5
            ws.append(w)
            areas.append(area)
            sx, sy, sz = sx + w[0], sy + w[1], sz + w[2]
            total += area
        if not total > 0:
            continue
        ls = (sx * sx + sy * sy + sz * sz) ** 0.5
        s = (sx / ls, sy / ls, sz / ls)
        flat = True
        for w, area in zip(ws, areas):
            d = max(area, 1e-300)
            if not (w[0] * s[0] + w[1] * s[1] + w[2] * s[2]) / d > 0.999999:
                flat = False
                break
        if flat:
            used = sorted(set(int(i) for i in tris.reshape(-1)))
            out[tag] = (np.mean([X[i] for i in used], axis=0), np.array(s))
    return out


def read_mesh(path):
    """The display mesh written by ``write_mesh``."""
    with open(path, "rb") as f:
        held = pickle.load(f)
    mm = D.ModelMesh(held["nodes"], held["curves"], held["faces"])
    for name, value in held["extra"].items():
        setattr(mm, name, value)
    return mm


def write_mesh(mm, path):
    """The display mesh's arrays, and the optional members the orientation reads, to ``path``."""
    extra = {k: getattr(mm, k) for k in ("curvature", "face_names", "curve_names") if hasattr(mm, k)}
    with open(path, "wb") as f:
        pickle.dump({"nodes": np.asarray(mm.nodes, dtype=float), "curves": mm.curves, "faces": mm.faces,
                     "extra": extra}, f)


def side(code, path, out):
    """One code's run in this process on the mesh at ``path``: its times as JSON, its
    orientation and flat faces pickled to ``out``."""
    mm = read_mesh(path)
    rec = {}
    if code == "pick":
        t0 = time.perf_counter()
        T_kept = mm.oriented()                  # as the build's worker does with the mesh
        rec["orient"] = time.perf_counter() - t0
        reps = 5
        t0 = time.perf_counter()
        for _ in range(reps):
            faces = T.flat_faces(mm)
        rec["seconds"] = (time.perf_counter() - t0) / reps
    else:
        t0 = time.perf_counter()
        T_kept = D._oriented(mm)
        faces = loop_flat_faces(mm, T_kept)
        rec["seconds"] = time.perf_counter() - t0
    with open(out, "wb") as f:
        pickle.dump({"oriented": np.asarray(T_kept), "faces": faces}, f)
    rec["triangles"], rec["faces"] = len(T_kept), len(mm.faces)
    print(json.dumps(rec))


def unlike(fast, slow):
    """Why two codes' answers differ (None when they agree), or why they compare nothing."""
    if not np.array_equal(fast["oriented"], slow["oriented"]):
        return "the orientations differ"
    if not fast["faces"]:
        return "no flat face found on the bracket: nothing compared"
    if list(fast["faces"]) != list(slow["faces"]):
        return f"other flat faces ({list(fast['faces'])} against {list(slow['faces'])})"
    for tag, (centre, normal) in fast["faces"].items():
        if not (np.allclose(centre, slow["faces"][tag][0]) and np.allclose(normal, slow["faces"][tag][1])):
            return f"face {tag}: another centre or normal"
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each code in turn (the fastest kept)")
    ap.add_argument("--side", nargs=3, help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side:
        side(*args.side)
        return 0
    if geometry.find_gmsh() is None:
        return _skip.not_checked("gmsh is not installed")
    g = bracket_design_3d()["geometry"]
    size = 0.003 if args.quick else 0.001
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "bracket.pickle")
        write_mesh(D.model_mesh(D.part_geometry(g), size), path)
        runs = {"pick": [], "loop": []}
        for _ in range(max(1, args.rounds)):
            for code in runs:
                out = os.path.join(tmp, code + ".pickle")
                proc = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", code, path, out],
                                      capture_output=True, text=True)
                if proc.returncode != 0:
                    print(f"bench_designtree: the {code} run failed: {proc.stderr.strip()[-600:]}")
                    return 1
                with open(out, "rb") as f:
                    runs[code].append((json.loads(proc.stdout.strip().splitlines()[-1]), pickle.load(f)))
        answers = [a for rs in runs.values() for _, a in rs]
        why = next((w for w in (unlike(answers[0], a) for a in answers[1:]) if w), None) or unlike(*answers[:2])
    if why:
        print(f"bench_designtree: {why}: no ratio of unlike answers")
        return 1
    fast = min((r for r, _ in runs["pick"]), key=lambda r: r["seconds"])
    slow = min((r for r, _ in runs["loop"]), key=lambda r: r["seconds"])
    ratio = slow["seconds"] / fast["seconds"]
    print(f"flat faces of the angle bracket ({fast['triangles']} triangles, {fast['faces']} faces, "
          f"{len(answers[0]['faces'])} flat; each code in processes of its own, fastest of {len(runs['pick'])} "
          f"in turn): face pick {fast['seconds'] * 1e3:.2f} ms, per triangle {slow['seconds'] * 1e3:.1f} ms, "
          f"{ratio:.0f} times faster; orientation kept with the mesh, made by the build's "
          f"worker in {fast['orient'] * 1e3:.1f} ms")
    if ratio < GOAL:
        print(f"bench_designtree: below the goal of {GOAL:g} times faster")
        return 1
    return 0

if __name__ == "__main__":
    sys.exit(main())
