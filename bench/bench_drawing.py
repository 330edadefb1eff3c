"""Hidden-line visibility benchmark: the occlusion grid against testing every point against
every triangle.

Usage: /usr/bin/python3 bench/bench_drawing.py [--build DIR] [--quick] [--rounds 2]

The user's path: ``drawing.project`` (what a drawing view and a script call) of the torus,
cut into eight faces (four around the axis, inner and outer half) with their boundary
circles as its edges, in the iso view; the same call with the grid swapped for the test
of every point against every triangle (in the anchor's process only) beside it. Both
projections must give the same visible, tangent and hidden lines (some hidden, some
not) before their ratio is printed.

The grid alone: the surface is a torus of 50,000 triangles (5,000 with --quick) seen in the iso view; the
points are 5,000 random points on it (1,000 with --quick) with their own depths, tested
with the projection's depth tolerance (1e-4 of the part's size). Prints the time of building
the grid, of the grid's query and of the brute-force test of every point against every
triangle (by the same covering and depth rules), side by side with their ratio, and
checks that both give the same flags (some points hidden, some not). Each code runs in
processes of its own, --rounds of each in turn (default 2; pin the bench with taskset: every
process inherits the cores), the fastest kept, every run's answer the first's. ``--build``
is accepted and unused.
"""

import argparse
import json
import os
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from qorvane import drawing as D  # noqa: E402


def torus(n_triangles, R=0.05, r=0.02):
    nu = int(round(np.sqrt(n_triangles / 2 * 2.5)))
    nv = n_triangles // (2 * nu)
    u = 2 * np.pi * np.arange(nu) / nu
    v = 2 * np.pi * np.arange(nv) / nv
    U, V = np.meshgrid(u, v, indexing="ij")
    X = np.stack([(R + r * np.cos(V)) * np.cos(U), (R + r * np.cos(V)) * np.sin(U), r * np.sin(V)],
                 axis=-1).reshape(-1, 3)
    i, j = np.meshgrid(np.arange(nu), np.arange(nv), indexing="ij")
    a = i * nv + j
    b = ((i + 1) % nu) * nv + j
    c = ((i + 1) % nu) * nv + (j + 1) % nv
    d = i * nv + (j + 1) % nv
    T = np.concatenate([np.stack([a, b, c], -1).reshape(-1, 3), np.stack([a, c, d], -1).reshape(-1, 3)])
    return X, T


def brute(T2, Tz, P2, Pz, tol, chunk=100):
    """Every point against every registered triangle, by the grid's own rules."""
    A, B, C = T2[:, 0], T2[:, 1], T2[:, 2]
    e1, e2 = B - A, C - A
    det = e1[:, 0] * e2[:, 1] - e1[:, 1] * e2[:, 0]
    span = np.maximum(T2.reshape(-1, 2).max(0) - T2.reshape(-1, 2).min(0), 1e-300)
    keep = np.abs(det) > span.max() ** 2 * 1e-14
    A, e1, e2, det, Tz = A[keep], e1[keep], e2[keep], det[keep], Tz[keep]
    out = np.zeros(len(P2), dtype=bool)
    for s in range(0, len(P2), chunk):
        d = P2[s:s + chunk, None, :] - A[None]
        u = (d[..., 0] * e2[:, 1] - d[..., 1] * e2[:, 0]) / det
        v = (e1[:, 0] * d[..., 1] - e1[:, 1] * d[..., 0]) / det
        w = 1.0 - u - v
        zt = w * Tz[:, 0] + u * Tz[:, 1] + v * Tz[:, 2]
        e = 1e-7
        out[s:s + chunk] = np.any((w > e) & (u > e) & (v > e) & (zt > Pz[s:s + chunk, None] + tol), axis=1)
    return out


def scene(quick):
    """(triangles 2D, their depths, points 2D, their depths, tolerance) of the run."""
    n_tri, n_pts = (5000, 1000) if quick else (50000, 5000)
    X, T = torus(n_tri)
    right, up, towards = D.view_axes("iso")
    S2 = np.stack([X @ right, X @ up], axis=1)
    Sz = X @ towards
    rng = np.random.default_rng(7)
    pick = rng.integers(0, len(T), n_pts)
    w = rng.dirichlet((1, 1, 1), n_pts)
    P3 = np.einsum("pk,pkd->pd", w, X[T[pick]])
    P2 = np.stack([P3 @ right, P3 @ up], axis=1)
    Pz = P3 @ towards
    tol = 1e-4 * float(np.ptp(X, axis=0).max())
    return S2[T], Sz[T], P2, Pz, tol


def torus_part(quick):
    """The torus as a ModelMesh of eight faces, its edges the circles between them."""
    n_tri = 5000 if quick else 50000
    X, T = torus(n_tri)
    nu = int(round(np.sqrt(n_tri / 2 * 2.5)))
    nv = n_tri // (2 * nu)
    k = np.arange(len(T)) % (nu * nv)
    i, j = k // nv, k % nv
    tags = (i * 4 // nu) * 2 + (j * 2 // nv) + 1
    faces = {int(t): T[tags == t] for t in np.unique(tags)}
    rows = [r for r in range(nu) if r * 4 // nu != (r - 1) % nu * 4 // nu]
    cols = [c for c in range(nv) if c * 2 // nv != (c - 1) % nv * 2 // nv]
    curves = {}
    for r in rows:
        curves[len(curves) + 1] = [np.r_[r * nv + np.arange(nv), r * nv]]
    for c in cols:
        curves[len(curves) + 1] = [np.r_[np.arange(nu) * nv + c, c]]
    return D.ModelMesh(X, curves, faces)


class _Every:
    """The grid's interface, answering by testing every point against every triangle."""

    def __init__(self, T2, Tz):
        self.T2, self.Tz = T2, Tz

    def hidden(self, P2, Pz, tol, margin=0.0):
        if margin:
            raise ValueError("the test of every triangle takes no margin")
        P2 = np.asarray(P2, dtype=float).reshape(-1, 2)
        return brute(self.T2, self.Tz, P2, np.asarray(Pz, dtype=float).reshape(-1), tol)


def lines_of(pr):
    """The projection's lines by type, rounded to 1e-12 m, as JSON lists."""
    return {k: [np.round(np.asarray(p, dtype=float), 12).tolist() for p in getattr(pr, k)]
            for k in ("visible", "tangent", "hidden")}


def project_side(code, quick):
    """The user's call in this process: ours as it is, the anchor with the grid swapped."""
    mm = torus_part(quick)
    if code == "every":
        D._Occluders = _Every
    t = time.perf_counter()
    pr = D.project(mm, "iso")
    seconds = time.perf_counter() - t
    print(json.dumps({"seconds": seconds, "triangles": int(sum(len(f) for f in mm.faces.values())),
                      "lines": lines_of(pr)}))


def projections_unlike(a, b):
    """Why two projections' lines differ (None when they agree), or why they compare nothing."""
    for k in ("visible", "tangent", "hidden"):
        if len(a[k]) != len(b[k]):
            return f"{k} lines {len(a[k])} against {len(b[k])}"
        for p, q in zip(a[k], b[k]):
            if np.shape(p) != np.shape(q) or not np.allclose(p, q, rtol=0, atol=1e-12):
                return f"{k} lines differ"
    if not a["hidden"] or not (a["visible"] or a["tangent"]):
        return "every line or none hidden: the lines compare nothing"
    return None


def side(code, quick):
    """One code's times and flags in this process, as JSON."""
    T2, Tz, P2, Pz, tol = scene(quick)
    if code == "grid":
        t = time.perf_counter()
        occ = D._Occluders(T2, Tz)
        t_build = time.perf_counter() - t
        t = time.perf_counter()
        flags = occ.hidden(P2, Pz, tol)
        t_query = time.perf_counter() - t
        out = {"build": t_build, "query": t_query}
    else:
        t = time.perf_counter()
        flags = brute(T2, Tz, P2, Pz, tol)
        out = {"brute": time.perf_counter() - t}
    out.update(triangles=len(T2), points=len(P2), flags=np.flatnonzero(flags).tolist())
    print(json.dumps(out))


def child(code, quick):
    cmd = [sys.executable, os.path.abspath(__file__), "--side", code] + (["--quick"] if quick else [])
    out = subprocess.run(cmd, capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"the {code} run failed: {out.stderr.strip()[-600:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def in_turn(codes, quick, rounds, answers):
    """Each of ``codes`` run ``rounds`` times in turn, each in a process of its own: the record
    of its fastest run (the least of its times summed), or (None, None) where a run's
    ``answers`` differ from its first run's."""
    runs = {code: [] for code in codes}
    for _ in range(max(1, rounds)):
        for code in codes:
            runs[code].append(child(code, quick))
    best = []
    for code in codes:
        recs = runs[code]
        if any(r[k] != recs[0][k] for r in recs for k in answers):
            return None, None
        best.append(min(recs, key=lambda r: sum(r.get(k, 0.0) for k in ("seconds", "build", "query", "brute"))))
    return tuple(best)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=None)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--rounds", type=int, default=2, help="runs of each code in turn (the fastest kept)")
    ap.add_argument("--side", choices=("grid", "brute", "project", "every"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.side in ("project", "every"):
        project_side(args.side, args.quick)
        return 0
    if args.side:
        side(args.side, args.quick)
        return 0
    ours, every = in_turn(("project", "every"), args.quick, args.rounds, ("lines",))
    if ours is None:
        print("a code's runs drew other lines: no speed-up of unlike answers")
        return 1
    why = projections_unlike(ours["lines"], every["lines"])
    n = {k: len(ours["lines"][k]) for k in ("visible", "tangent", "hidden")}
    print(f"drawing.project, iso view of {ours['triangles']} triangles ({n['visible']} visible, "
          f"{n['tangent']} tangent, {n['hidden']} hidden lines; each code in processes of its own, "
          f"fastest of {args.rounds} in turn)")
    print(f"{'project (grid)':24}{ours['seconds']:12.4f}")
    print(f"{'project (every triangle)':24}{every['seconds']:12.4f}")
    if why:
        print(f"{why}: no speed-up of unlike answers")
        return 1
    print(f"speed-up of the user's call: {every['seconds'] / ours['seconds']:.1f}x; lines equal\n")
    g, b = in_turn(("grid", "brute"), args.quick, args.rounds, ("flags",))
    if g is None:
        print("a code's runs flagged other points: no speed-up of unlike answers")
        return 1
    t_build, t_query, t_brute = g["build"], g["query"], b["brute"]
    same = g["flags"] == b["flags"]
    print(f"{g['triangles']} triangles, {g['points']} points, {len(b['flags'])} hidden "
          f"(each code in processes of its own, fastest of {args.rounds} in turn)")
    print(f"{'':24}{'time (s)':>12}")
    print(f"{'grid: build':24}{t_build:12.4f}")
    print(f"{'grid: query':24}{t_query:12.4f}")
    print(f"{'grid: total':24}{t_build + t_query:12.4f}")
    print(f"{'every triangle':24}{t_brute:12.4f}")
    if not same:
        diff = len(set(g["flags"]) ^ set(b["flags"]))
        print(f"flags differ at {diff} points: no speed-up of unlike answers")
        return 1
    if not b["flags"] or len(b["flags"]) == g["points"]:
        print("every point or none hidden: the flags compare nothing")
        return 1
    print(f"speed-up of the grid: {t_brute / (t_build + t_query):.1f}x; flags equal: {same}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
