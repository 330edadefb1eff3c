"""Flat faces of a part's display mesh: the face pick against a per-triangle loop.

Usage: /usr/bin/python3 bench/bench_designtree.py [--build DIR] [--quick]

The part is the angle bracket of the examples, meshed by Gmsh at the fine drawing
quality (1 mm elements; 3 mm with --quick). The face pick is timed as the user meets it,
``flat_faces(mm)`` on the display mesh the build hands over: the build's worker orients
that mesh once (``mm.oriented()``, timed and printed on its own: it runs off the
window's thread) and the mesh keeps it, so the first pick after a build and every later
pick cost the same. The loop orients the mesh afresh by the same function, as a pick
without the kept orientation must, then takes every triangle on its own (cross product,
length, dot product with the face normal). Prints the times and the ratio, checks that
both find the same orientation and flat faces (some), centres and normals, and fails
below 20 times faster. ``--build`` is accepted and unused.
"""

import argparse
import os
import sys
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


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    if geometry.find_gmsh() is None:
        return _skip.not_checked("gmsh is not installed")
    g = bracket_design_3d()["geometry"]
    size = 0.003 if args.quick else 0.001
    mm = D.model_mesh(D.part_geometry(g), size)
    mm.nodes = np.asarray(mm.nodes, dtype=float)
    t0 = time.perf_counter()
    kept = mm.oriented()                  # as the build's worker does with the mesh
    t_orient = time.perf_counter() - t0
    n = len(kept)
    reps = 5
    t0 = time.perf_counter()
    for _ in range(reps):
        fast = T.flat_faces(mm)
    t_fast = (time.perf_counter() - t0) / reps
    t0 = time.perf_counter()
    oriented = D._oriented(mm)
    slow = loop_flat_faces(mm, oriented)
    t_slow = time.perf_counter() - t0
    if not fast:
        print("bench_designtree: no flat face found on the bracket: nothing compared")
        return 1
    assert np.array_equal(kept, oriented)
    assert list(fast) == list(slow), (list(fast), list(slow))
    for tag in fast:
        assert np.allclose(fast[tag][0], slow[tag][0]) and np.allclose(fast[tag][1], slow[tag][1])
    ratio = t_slow / t_fast
    print(f"flat faces of the angle bracket ({n} triangles, {len(mm.faces)} faces, "
          f"{len(fast)} flat): face pick {t_fast * 1e3:.2f} ms, per triangle {t_slow * 1e3:.1f} ms, "
          f"{ratio:.0f} times faster; orientation kept with the mesh, made by the build's "
          f"worker in {t_orient * 1e3:.1f} ms")
    if ratio < GOAL:
        print(f"bench_designtree: below the goal of {GOAL:g} times faster")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
