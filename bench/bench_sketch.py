"""Sketch solver benchmark: solve and status time against sketch size, and a drag step.

Usage: /usr/bin/python3 bench/bench_sketch.py [--build DIR] [--quick]

The sketches are chains of rectangles, each drawn with the rectangle builder
(4 points, 4 lines, horizontal and vertical sides), given a width and a
height, and joined to the previous one by a coincident corner; the first
corner sits on the origin, so every sketch is fully defined.  The corners are
drawn a few per cent off and the solve settles them.

Prints, for about 10, 100 and 1,000 entities: the time of a solve from the
sloppy drawing, of the status alone at the solution, and of its redundancy
scan, with the growth exponent (slope of log time against log entities);
the same for rectangles that are each placed from the origin by their own
distances, which the solver takes apart into independent parts.  Then the time of one drag step of the 100-entity sketch (a solve with a
drag target) and the share of the redundancy scan in it; goal: the scan adds
no more than 20 ms.
"""

import argparse
import copy
import math
import os
import random
import sys
import time

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), ".."))

from qorvane import sketch as S  # noqa: E402
from qorvane import sketch_settle as ss  # noqa: E402


def chain(n_rect, seed=1):
    rnd = random.Random(seed)
    sk = S.new()
    prev = None
    for i in range(n_rect):
        pids, lids = S.rectangle(sk, 0.12 * i, 0.0, 0.1, 0.05 + 0.01 * (i % 3))
        S.dimension(sk, "distance", [lids[0]], 0.1)
        S.dimension(sk, "distance", [lids[1]], 0.05 + 0.01 * (i % 3))
        S.relate(sk, "coincident", pids[0], "O" if prev is None else prev)
        prev = pids[1]
    for e in sk["entities"]:
        if e["type"] == "point":
            e["x"] += rnd.uniform(-0.004, 0.004)
            e["y"] += rnd.uniform(-0.004, 0.004)
    return sk


def separate(n_rect, seed=1):
    """Rectangles placed from the origin each by its own distances: independent parts."""
    rnd = random.Random(seed)
    sk = S.new()
    for i in range(n_rect):
        x, y = 0.12 * (i % 10) + 0.01, 0.1 * (i // 10) + 0.01
        pids, lids = S.rectangle(sk, x, y, 0.1, 0.05)
        S.dimension(sk, "distance", [lids[0]], 0.1)
        S.dimension(sk, "distance", [lids[1]], 0.05)
        S.dimension(sk, "hdistance", ["O", pids[0]], x)
        S.dimension(sk, "vdistance", ["O", pids[0]], y)
    for e in sk["entities"]:
        if e["type"] == "point":
            e["x"] += rnd.uniform(-0.004, 0.004)
            e["y"] += rnd.uniform(-0.004, 0.004)
    return sk


def _best(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def _scan_time(sk):
    m = ss.Model(sk)
    blocks = ss._blocks(m)
    x = m.x0
    J = ss._jacobian(blocks, x, 1e-7 * m.size)
    table = [(b[0], b[1], len(b[2](x))) for b in blocks if len(b[2](x))]
    tol = max(1e-6 * np.linalg.svd(J, compute_uv=False)[0], 1e-12)
    parts, where = ss._components(J, np.repeat(np.arange(len(table)), [t[2] for t in table]))
    return lambda: ss._redundant(J, table, parts, where, tol)


def _slope(xs, ys):
    lx = [math.log(v) for v in xs]
    ly = [math.log(v) for v in ys]
    mx, my = sum(lx) / len(lx), sum(ly) / len(ly)
    return sum((a - mx) * (b - my) for a, b in zip(lx, ly)) / sum((a - mx) ** 2 for a in lx)


def _table(title, make, sizes):
    print(f"\n{title}")
    print(f"{'entities':>9} {'unknowns':>9} {'solve s':>10} {'status s':>10} {'scan s':>10}  status")
    ents, t_solve, t_status, t_scan = [], [], [], []
    for n_rect in sizes:
        sk = make(n_rect)
        n_ent = len(sk["entities"])
        rep = 3 if n_rect < 100 else 1
        ts = _best(lambda: ss.solve(copy.deepcopy(sk)), rep)
        solved = copy.deepcopy(sk)
        st = ss.solve(solved)
        m = ss.Model(solved)
        blocks = ss._blocks(m)
        tt = _best(lambda: ss.status(m, blocks, m.x0), rep)
        tr = _best(_scan_time(solved), rep)
        ents.append(n_ent)
        t_solve.append(ts)
        t_status.append(tt)
        t_scan.append(tr)
        print(f"{n_ent:>9} {m.x0.size:>9} {ts:>10.4f} {tt:>10.4f} {tr:>10.4f}  "
              f"{st['status']}, dof {st['dof']}, converged {st['converged']}")
    print(f"growth exponent: solve {_slope(ents, t_solve):.2f}, status {_slope(ents, t_status):.2f},"
          f" scan {_slope(ents, t_scan):.2f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=None, help="unused: the solver is pure Python")
    ap.add_argument("--quick", action="store_true", help="stop at about 100 entities")
    args = ap.parse_args()
    sizes = [1, 12] + ([] if args.quick else [125])
    _table("1. solve and status of chains of rectangles (one connected part)", chain, sizes)
    _table("2. separate rectangles, each placed from the origin (independent parts)", separate,
           sizes)

    print("\n3. drag step of the 100-entity sketch")
    sk = chain(12)
    ss.solve(sk)
    last = S.entity(sk, "P" + str(4 * 12))
    target = (last["x"] + 0.01, last["y"] + 0.02)
    # drag a corner of a chain with one free end: free the last height first
    sk["dims"].pop()

    def drag():
        ss.solve(copy.deepcopy(sk), drag={last["id"]: target})

    td = _best(drag, 5)
    tr = _best(_scan_time(sk), 5)
    print(f"drag step {td * 1e3:.1f} ms, of which the redundancy scan {tr * 1e3:.2f} ms "
          f"(goal: scan <= 20 ms) {'ok' if tr <= 0.020 else 'SLOW'}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
