"""The DXF reader's peak memory against the file's size, one entity kind at a time.

Usage: /usr/bin/python3 bench/bench_dxf_memory.py [--count 20000] [--kinds LINE,SPLINE-big]

For each kind a drawing is made by ezdxf in a temporary folder (``--count`` entities of
that kind; "-big" kinds one entity of 4 x ``--count`` vertices or control points), and
read by ``dxf.read`` in a process of its own. Its row gives the file's size, the peak
resident memory of the reading (the process's peak, VmHWM, less what it held once the
reader was imported) and the ratio of the two; ezdxf reads the same file in another process
as the anchor, its own ratio beside ours. Goal: at most 20 times the file's size on
every kind (the reader's MEMORY_FACTOR); a missed goal makes the bench exit with 1, and so
does a reading that did not bring in the drawing: every record of its kind (a block
reference as its block's two entities, the paper space's lines counted as left out of the
model), as a reader that reads nothing takes no memory. ``--quick`` and ``--build`` are
accepted for bench/run.py and unused: smaller drawings would measure the reader's fixed
memory, not its growth with the file (5,000 entities already miss the goal on two kinds).
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOAL = 20.0

KINDS = ["LINE", "CIRCLE", "ARC", "POINT", "TEXT", "MTEXT", "LWPOLYLINE", "LWPOLYLINE-big",
         "LWPOLYLINE-wide", "POLYLINE", "ELLIPSE", "SPLINE", "SPLINE-big", "SPLINE-fit", "SOLID",
         "HATCH", "HATCH-edges", "INSERT", "DIMENSION", "paper space"]


def make(kind, path, n):
    import ezdxf

    doc = ezdxf.new("R2000")
    doc.header["$INSUNITS"] = 4
    msp = doc.modelspace()
    if kind == "LINE":
        for i in range(n):
            msp.add_line((i * 1.37, i * 0.91), (i * 1.37 + 2.5, i * 0.91 + 1.25))
    elif kind == "CIRCLE":
        for i in range(n):
            msp.add_circle((i * 1.37, i * 0.91), 1.5 + i % 7)
    elif kind == "ARC":
        for i in range(n):
            msp.add_arc((i * 1.37, 0.5), 1.5, 10, 200)
    elif kind == "POINT":
        for i in range(n):
            msp.add_point((i * 1.37, 0.5))
    elif kind == "TEXT":
        for i in range(n):
            msp.add_text(f"T{i}", dxfattribs={"insert": (i, 0), "height": 2.5})
    elif kind == "MTEXT":
        for i in range(n):
            msp.add_mtext(f"M{i}\\Pline", dxfattribs={"insert": (i, 0), "char_height": 2.5})
    elif kind == "LWPOLYLINE":
        for i in range(n):
            msp.add_lwpolyline([(i, 0), (i + 1, 0), (i + 1, 1), (i, 1)], close=True)
    elif kind == "LWPOLYLINE-big":
        msp.add_lwpolyline([(i, i % 2) for i in range(4 * n)])
    elif kind == "LWPOLYLINE-wide":
        for i in range(n):
            msp.add_lwpolyline([(i, 0, 1, 2, 0), (i + 1, 0, 2, 1, 0.5), (i + 1, 1, 0, 0, 0)],
                               format="xyseb")
    elif kind == "POLYLINE":
        for i in range(n):
            msp.add_polyline2d([(i, 0), (i + 1, 0), (i + 1, 1), (i, 1)], close=True)
    elif kind == "ELLIPSE":
        for i in range(n):
            msp.add_ellipse((i, 0), (3, 1), 0.5)
    elif kind == "SPLINE":
        for i in range(n):
            msp.add_open_spline([(i, 0), (i + 1, 2), (i + 2, -1), (i + 3, 0)])
    elif kind == "SPLINE-big":
        msp.add_open_spline([(i, (i * 7) % 5) for i in range(4 * n)])
    elif kind == "SPLINE-fit":
        for i in range(n):
            msp.add_spline([(i, 0), (i + 1, 2), (i + 2, -1), (i + 3, 0)])
    elif kind == "SOLID":
        for i in range(n):
            msp.add_solid([(i, 0), (i + 1, 0), (i, 1), (i + 1, 1)])
    elif kind == "HATCH":
        for i in range(n):
            h = msp.add_hatch()
            h.paths.add_polyline_path([(i, 0), (i + 1, 0), (i + 1, 1)], is_closed=True)
    elif kind == "HATCH-edges":
        for i in range(n):
            h = msp.add_hatch()
            p = h.paths.add_edge_path()
            p.add_line((i, 0), (i + 2, 0))
            p.add_arc((i + 1, 0), 1, 0, 180)
    elif kind == "INSERT":
        b = doc.blocks.new("B")
        b.add_line((0, 0), (1, 0))
        b.add_circle((0, 0), 1)
        for i in range(n):
            msp.add_blockref("B", (i, 0))
    elif kind == "DIMENSION":
        for i in range(n // 20):
            msp.add_linear_dim(base=(i * 60, 20), p1=(i * 60, 0), p2=(i * 60 + 50, 0)).render()
    elif kind == "paper space":
        paper = doc.layouts.get("Layout1")
        for i in range(n):
            paper.add_line((i, 0), (i + 1, 1))
    else:
        raise SystemExit(f"unknown kind {kind!r}")
    doc.saveas(path)


CHILD = r"""
import gc, json, os, sys
sys.path.insert(0, sys.argv[1])
which, path = sys.argv[2], sys.argv[3]
paper = {}
if which == "ours":
    from qorvane.draft import dxf
    read = lambda: len(dxf.read(path, paper=paper)[0])
else:
    import ezdxf
    read = lambda: len(ezdxf.readfile(path).modelspace())
def hwm():
    # the peak resident size of this process (ru_maxrss would count the parent's at fork)
    with open("/proc/self/status") as f:
        return int(f.read().split("VmHWM:")[1].split()[0])
gc.collect()
base = hwm()
n = read()
print(json.dumps({"kib": hwm() - base, "entities": n, "paper": sum(paper.values())}))
"""

MAKE = r"""
import sys
sys.path.insert(0, sys.argv[1])
from bench_dxf_memory import make
make(sys.argv[2], sys.argv[3], int(sys.argv[4]))
"""


def expected(kind, n):
    """(entities in the model, objects left out in paper space) that reading the drawing
    ``make`` wrote must give; None where ezdxf decides the count (a dimension's block)."""
    if kind == "paper space":
        return 0, n
    if kind.endswith("-big"):
        return 1, 0
    if kind == "INSERT":
        return 2 * n, 0
    if kind == "DIMENSION":
        return None, 0
    return n, 0


def measure(which, path):
    out = subprocess.run([sys.executable, "-c", CHILD, ROOT, which, path], capture_output=True,
                         text=True, timeout=600)
    if out.returncode:
        raise SystemExit(f"{which} failed on {path}: {out.stderr.strip()[-400:]}")
    return json.loads(out.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--count", type=int, default=20000)
    ap.add_argument("--kinds", default=",".join(KINDS))
    ap.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the same drawings")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    missed, unread = [], []
    print(f"{'kind':16} {'file MB':>8} {'ours MB':>8} {'x file':>7} {'ezdxf MB':>9} "
          f"{'x file':>7} {'entities':>9}")
    with tempfile.TemporaryDirectory() as tmp:
        for kind in args.kinds.split(","):
            path = os.path.join(tmp, kind.replace(" ", "_") + ".dxf")
            subprocess.run([sys.executable, "-c", MAKE, HERE, kind, path, str(args.count)],
                           check=True, timeout=600)
            size = os.path.getsize(path)
            ours = measure("ours", path)
            ref = measure("ezdxf", path)
            mine = ours["kib"] * 1024 / size
            theirs = ref["kib"] * 1024 / size
            print(f"{kind:16} {size / 1e6:8.2f} {ours['kib'] / 1024:8.1f} {mine:7.1f} "
                  f"{ref['kib'] / 1024:9.1f} {theirs:7.1f} {ours['entities']:9d}", flush=True)
            if mine > GOAL:
                missed.append(kind)
            model, paper = expected(kind, args.count)
            if (ours["entities"] != model if model is not None else ours["entities"] < 1) \
                    or ours["paper"] != paper:
                unread.append(f"{kind} ({ours['entities']} entities, {ours['paper']} left out in "
                              f"paper space; made {model if model is not None else 'some'} and "
                              f"{paper})")
            os.remove(path)
    if unread:
        print("not read as made, its memory no measure of the reader: " + "; ".join(unread))
    if missed:
        print(f"goal missed (more than {GOAL:g} x the file's size): {', '.join(missed)}")
        return 1
    if unread:
        return 1
    print(f"goal met: at most {GOAL:g} x the file's size on every kind")
    return 0


if __name__ == "__main__":
    sys.exit(main())
