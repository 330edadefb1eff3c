"""2D contours of a large result, as the window's Results step and
``Result.plot`` draw them, against Matplotlib's own ``tripcolor``.

Usage: /usr/bin/python3 bench/bench_contours2d.py [--n N] [--repeat R] [--quick]

The mesh is ``Mesh.rectangle`` of N x N/2 quad9 cells (N = 300 by default:
45,000 cells, 360,000 Gouraud triangles; 80 with --quick) with a nodal field.
Times, each the best of R, on an Agg canvas of 900 x 800 pixels:
- ours: ``plot.field`` of the field into a new axes, then ``canvas.draw()``
  (what a field switch, a deformation scale or an animation frame redraws);
- anchor: ``ax.tripcolor`` of the same triangles and values with the same
  colour map and range, then ``canvas.draw()``.
Ours also draws the title, colour bar and axes of the view; the ratio shows
what that costs beyond the contours themselves. Each side runs in its own
process, on the cores this one may use. ``--build`` is ignored.
"""

import argparse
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
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--build", help="ignored (no compiled benchmark here)")
    ap.add_argument("--side", choices=("ours", "anchor"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    n = 80 if args.quick else args.n
    if args.side is None:
        return compare(n, args.repeat)
    print(repr(time_side(args.side, n, args.repeat)))
    return 0


def compare(n, repeat):
    times = {}
    for side in ("ours", "anchor"):
        out = subprocess.run([sys.executable, os.path.abspath(__file__), "--side", side,
                              "--n", str(n), "--repeat", str(repeat)],
                             check=True, capture_output=True, text=True).stdout
        times[side] = float(out.split()[-1])
    cells = n * max(n // 2, 1)
    print(f"Mesh.rectangle {n} x {max(n // 2, 1)} quad9 ({cells} cells), best of {repeat}, "
          f"each in its own process")
    print(f"plot.field + draw          {times['ours']:8.3f} s")
    print(f"tripcolor + draw (anchor)  {times['anchor']:8.3f} s   ratio "
          f"{times['ours'] / times['anchor']:5.2f}")
    return 0


def time_side(side, n, repeat):
    """Best time of `repeat` draws of one side, in this process."""
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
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
    best = float("inf")
    for _ in range(repeat):
        fig = plt.figure(figsize=(9, 8), dpi=100)
        ax = fig.add_subplot(111)
        t0 = time.perf_counter()
        draw(ax)
        fig.canvas.draw()
        best = min(best, time.perf_counter() - t0)
        plt.close(fig)
    return best


if __name__ == "__main__":
    sys.exit(main())
