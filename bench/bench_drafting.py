"""Drafting canvas benchmark: preparing and drawing a large sheet, and snapping.

Usage: xvfb-run -a /usr/bin/python3 bench/bench_drafting.py [--n 50000]

n entities, a quarter each of lines, arcs, dashed polylines and texts, on a
1600 x 1000 canvas. Timed: ``prepare``, a full draw (visible + draw_prepared
of everything in view), a draw after zooming in 4x, and as reference a bare
Tk canvas making the same polylines from the same pixel arrays in one run.
``SnapIndex.snap`` is timed at 1,000 random pointer positions (mean per call).
"""

import argparse
import os
import random
import sys
import time
import tkinter as tk

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))

from qorvane.draft import doc as D, geom  # noqa: E402
from qorvane.gui import drafting as G  # noqa: E402


def entities(n, rnd):
    out = []
    for i in range(n):
        x, y = rnd.uniform(0, 1000), rnd.uniform(0, 700)
        k = i % 4
        if k == 0:
            e = {"type": "line", "p1": [x, y], "p2": [x + rnd.uniform(-20, 20), y + 10]}
        elif k == 1:
            e = {"type": "arc", "c": [x, y], "r": rnd.uniform(1, 15), "a0": 10, "a1": 200}
        elif k == 2:
            e = {"type": "pline", "pts": [[x, y], [x + 8, y], [x + 8, y + 6], [x, y + 9]],
                 "linetype": "Hidden"}
        else:
            e = {"type": "text", "p": [x, y], "text": "T%d" % (i % 97), "h": 2.5}
        e["id"] = i + 1
        out.append(e)
    return out


def timed(f):
    t = time.perf_counter()
    f()
    return time.perf_counter() - t


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--n", type=int, default=50000)
    a = ap.parse_args()
    rnd = random.Random(1)
    ents = entities(a.n, rnd)
    d = D.new_doc()
    root = tk.Tk()
    root.geometry("1600x1000+0+0")
    c = G.DraftCanvas(root, width=1600, height=1000)
    c.pack()
    root.update()
    c.fit((0, 0), (1000, 700), 0.02)
    prep = {}
    t_prep = timed(lambda: prep.update(c.prepare(d, ents, "#FFFFFF", tags=("part",))))

    def full():
        c.clear_scene()
        c.draw_prepared(prep, c.visible(prep))
        root.update()

    t_full = timed(full)
    n_full = len(c.find_all())
    c.zoom_at(800, 500, 4.0)
    t_zoom = timed(full)
    n_zoom = len(c.find_all())
    c.fit((0, 0), (1000, 700), 0.02)
    lines = [c.to_screen(geom.points(e)).ravel().tolist() for e in ents if e["type"] != "text"]

    def bare():
        c.delete("all")
        for xy in lines:
            c.create_line(*xy, fill="#000000", width=1.0, tags=("scene",))
        root.update()

    t_bare = timed(bare)
    ix = G.SnapIndex(ents)
    qs = [(rnd.uniform(0, 1000), rnd.uniform(0, 700)) for _ in range(1000)]
    t_snap = timed(lambda: [ix.snap(q, 2.0, G.geom.SNAPS[:5] + ("node",), base=None)
                            for q in qs]) / len(qs)
    print("entities              %d" % a.n)
    print("prepare               %.3f s (%d pieces)" % (t_prep, len(prep["items"])))
    print("full draw             %.3f s (%d items)" % (t_full, n_full))
    print("draw after zoom x4    %.3f s (%d items)" % (t_zoom, n_zoom))
    print("bare canvas polylines %.3f s (%d items)" % (t_bare, len(lines)))
    print("snap, mean per call   %.3f ms" % (t_snap * 1e3))
    root.destroy()


if __name__ == "__main__":
    main()
