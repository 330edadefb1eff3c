"""2D contours of a large result, as the window's Results step and
``Result.plot`` draw them, against Matplotlib's own ``tripcolor``.

Usage: /usr/bin/python3 bench/bench_contours2d.py [--n N] [--repeat R] [--rounds K] [--quick]

The mesh is ``Mesh.rectangle`` of N x N/2 quad9 cells (N = 300 by default:
45,000 cells, 360,000 Gouraud triangles; 80 with --quick) with a nodal field.
Times, each the best of R, on an Agg canvas of 900 x 800 pixels:
- ours: ``plot.field`` of the field into a new axes, then ``canvas.draw()``
  (what a field switch, a deformation scale or an animation frame redraws);
- anchor: ``ax.tripcolor`` of the same triangles and values with the same
  colour map and range, then ``canvas.draw()``.
Ours also draws the title, colour bar and axes of the view; the ratio shows
what that costs beyond the contours themselves. Each side runs in processes of
its own, K of each (default 2) in turn, on the cores this one may use. The ratio is printed only where both drew
the same: Gouraud triangles as many as the mesh's and the same colour at the same
place of each corner (else the bench exits 1). ``--build`` is ignored.
"""

import argparse
import hashlib
import json
import os
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--n", type=int, default=300, help="cells along x")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2, help="processes of each side, in turn (the best kept)")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", help="ignored (no compiled benchmark here)")
    ap.add_argument("--side", choices=("ours", "anchor"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    n = 80 if args.quick else args.n
    if args.side is None:
        return compare(n, args.repeat, args.rounds)
    print(json.dumps(time_side(args.side, n, args.repeat)))
    return 0


def compare(n, repeat, rounds):
    runs = {"ours": [], "anchor": []}
    for _ in range(max(1, rounds)):  # the two processes in turn
        for side in ("ours", "anchor"):
            out = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", side,
                                  "--n", str(n), "--repeat", str(repeat)],
                                 check=True, capture_output=True, text=True).stdout
            runs[side].append(json.loads(out.strip().splitlines()[-1]))
    cells = n * max(n // 2, 1)
    print(f"Mesh.rectangle {n} x {max(n // 2, 1)} quad9 ({cells} cells), best of {repeat} in each of "
          f"{max(1, rounds)} processes a side, in turn")
    ours, anchor = (min(runs[side], key=lambda r: r["s"]) for side in ("ours", "anchor"))
    for side, recs in runs.items():
        if any((r["triangles"], r["colours"]) != (recs[0]["triangles"], recs[0]["colours"]) for r in recs):
            print(f"{side}: its processes drew different contours: no ratio")
            return 1
    print(f"plot.field + draw          {ours['s']:8.3f} s   {ours['triangles']} triangles")
    same = ours["triangles"] == anchor["triangles"] == ours["made"] and \
        ours["colours"] == anchor["colours"]
    if not same:
        print(f"tripcolor + draw (anchor)  {anchor['s']:8.3f} s   {anchor['triangles']} triangles; "
              f"no ratio: the two drew different contours (of {ours['made']} triangles)")
        return 1
    print(f"tripcolor + draw (anchor)  {anchor['s']:8.3f} s   ratio {ours['s'] / anchor['s']:5.2f}")
    return 0


def corner_digest(meshes):
    """A digest of the Gouraud triangles' corners of the TriMesh collections ``meshes``: each
    corner's place and colour (x, y, r, g, b, a to 1e-6), in any order of triangles and
    corners, so a colour drawn at another corner counts."""
    import numpy as np
    rows = []
    for c in meshes:
        t = c._triangulation
        k = t.triangles.ravel()
        rgba = c.to_rgba(np.asarray(c.get_array())[t.triangles]).reshape(-1, 4)
        rows.append(np.column_stack([np.asarray(t.x)[k], np.asarray(t.y)[k], rgba]))
    rows = np.round(np.vstack(rows), 6) + 0.0 if rows else np.zeros((0, 6))
    rows = rows[np.lexsort(rows.T[::-1])]
    return hashlib.sha1(rows.tobytes()).hexdigest()


def time_side(side, n, repeat):
    """{"s": best time of `repeat` draws of one side in this process, "triangles": the
    Gouraud triangles it drew, "colours": a digest of their corner colours, "made": the
    mesh's triangles}."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    import matplotlib.collections as mcoll
    import matplotlib.tri as mtri
    import numpy as np
    from matplotlib import colors

    from qorvane import plot
    from qorvane.model import Mesh

    mesh = Mesh.rectangle(2.0, 1.0, n, max(n // 2, 1), "quad9")
    X = np.asarray(mesh.nodes, dtype=float)
    values = np.sin(6.0 * X[:, 0]) * np.cos(4.0 * X[:, 1])
    lo, hi = float(values.min()), float(values.max())
    tris = np.vstack([conn[:, list(t)] for e, (conn, _) in mesh.cells_by_type().items()
                      for t in plot._SUBTRI[e]])

    def ours(ax):
        plot.field(mesh, values, ax=ax, title="Temperature", clim=(lo, hi), label="T [K]")

    # the colour map ours picks for this field (a diverging one: it spans zero)
    cmap = plot._cmap_limits(values, None, (lo, hi))[0]

    def anchor(ax):
        tri = mtri.Triangulation(X[:, 0], X[:, 1], tris)
        ax.tripcolor(tri, values, shading="gouraud", cmap=cmap,
                     norm=colors.Normalize(lo, hi))

    draw = ours if side == "ours" else anchor
    best, drawn, colours = float("inf"), 0, ""
    for _ in range(repeat):
        fig = plt.figure(figsize=(9, 8), dpi=100)
        ax = fig.add_subplot(111)
        t0 = time.perf_counter()
        draw(ax)
        fig.canvas.draw()
        best = min(best, time.perf_counter() - t0)
        meshes = [c for c in ax.collections if isinstance(c, mcoll.TriMesh)]
        drawn = sum(len(c._triangulation.triangles) for c in meshes)
        colours = corner_digest(meshes)
        plt.close(fig)
    return {"s": best, "triangles": drawn, "colours": colours, "made": len(tris)}


if __name__ == "__main__":
    sys.exit(main())
