"""DXF reading and writing: one ezdxf-written R2000 file of 100,000 entities (lines, arcs,
lightweight polylines and texts), brought into a drafting document by our import and read by
ezdxf.readfile in the same run, then the document's model space written back by our export
as an R12 file, against ezdxf saving the document it read (its own format, R2000).

Usage: /usr/bin/python3 bench/bench_dxf.py [--build DIR] [--quick] [--repeats R] [--rounds K]

Ours is timed on a user's calls: ``dxf.import_into`` (the file read and its entities and
layers added to a new document's model space, as the window's DXF import does) and
``plot.save`` of that space to a .dxf file (the one writer of the window's export and of
scripts). The file is made in the run by ezdxf in a temporary folder and deleted
afterwards. Each side runs in processes of its own, --rounds of each (default 2)
in turn (pin the bench with taskset: all inherit the cores), each reporting its
best time over the repeats, the best of a side's processes kept; the ratio
is ours / ezdxf's (no goal is set for either ratio: they are printed, not judged).
Both readers must see the same number of entities and every line, arc, polyline and
text at the same place and size (millimetres, the file's unit; a coordinate that is not a
number is none), each text with the same words,
and both written files must hold them all, alike (read back by ezdxf), or the bench stops with 1.
"""

import argparse
import os
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))


def make_file(path, n):
    import ezdxf

    doc = ezdxf.new("R2000")
    doc.header["$INSUNITS"] = 4
    msp = doc.modelspace()
    per = n // 4
    for i in range(per):
        x, y = (i % 300) * 3.0, (i // 300) * 3.0
        msp.add_line((x, y), (x + 2.0, y + 1.0))
        msp.add_arc((x, y), 1.0 + (i % 7) * 0.1, 10.0 * (i % 36), 10.0 * (i % 36) + 120.0)
        msp.add_lwpolyline([(x, y), (x + 1, y), (x + 1, y + 1), (x, y + 1)], close=bool(i % 2))
        msp.add_text(f"T{i}", dxfattribs={"insert": (x, y), "height": 0.5})
    doc.saveas(path)
    return 4 * per


def best(f, repeats):
    times, out = [], None
    for _ in range(repeats):
        t = time.perf_counter()
        out = f()
        times.append(time.perf_counter() - t)
    return min(times), out


# Each side in a process of its own: read the file, write it back; best of the repeats, as JSON.
# Ours as a user brings a drawing in and writes it out: the import into a drafting document's
# model space (the window's DXF import reads and adds the same way) and the export of that space
# (``plot.save``, the window's and a script's one writer).
OURS = r"""
import json, os, sys, time
sys.path.insert(0, sys.argv[1])
from bench_dxf import best
from qorvane.draft import doc as Doc
from qorvane.draft import dxf, plot
src, out, repeats = sys.argv[2], sys.argv[3], int(sys.argv[4])


def bring_in():
    d = Doc.new_doc()
    dxf.import_into(d, "model", src)
    return d


t_read, d = best(bring_in, repeats)
ents = d["spaces"]["model"]
t_write, written = best(lambda: plot.save(out, d, "model", renamed=[]), repeats)
lines = sorted([*e["p1"], *e["p2"]] for e in ents if e["type"] == "line")
arcs = sorted([*e["c"], e["r"], e["a0"], e["a1"]] for e in ents if e["type"] == "arc")
plines = sorted([*(v for p in e["pts"] for v in p), float(bool(e["closed"]))]
                for e in ents if e["type"] == "pline")
texts = sorted((e["text"], *e["p"], e["h"]) for e in ents if e["type"] == "text")
print(json.dumps({"read": t_read, "write": t_write, "entities": len(ents), "written": written,
                  "lines": lines, "arcs": arcs, "plines": plines,
                  "texts": [t[1:] for t in texts], "strings": [t[0] for t in texts]}))
"""

EZDXF = r"""
import json, sys
sys.path.insert(0, sys.argv[1])
import ezdxf
from bench_dxf import best, drawn
src, out, repeats = sys.argv[2], sys.argv[3], int(sys.argv[4])
t_read, ref = best(lambda: ezdxf.readfile(src), repeats)
t_write, _ = best(lambda: ref.saveas(out), repeats)
print(json.dumps({"read": t_read, "write": t_write, **drawn(ref.modelspace())}))
"""


def drawn(msp):
    """The entities of an ezdxf model space ``msp`` as the children report them: their count,
    then every line, arc, polyline (lightweight or of vertices, as R12 holds one) and text by
    its numbers, each kind a sorted list of rows, and the texts' words."""
    lines = sorted([e.dxf.start.x, e.dxf.start.y, e.dxf.end.x, e.dxf.end.y] for e in msp.query("LINE"))
    arcs = sorted([e.dxf.center.x, e.dxf.center.y, e.dxf.radius, e.dxf.start_angle, e.dxf.end_angle]
                  for e in msp.query("ARC"))
    plines = sorted([*(v for p in e.get_points("xy") for v in p), float(bool(e.closed))]
                    for e in msp.query("LWPOLYLINE"))
    plines = sorted(plines + [[*(v for p in e.points() for v in (p.x, p.y)), float(bool(e.is_closed))]
                              for e in msp.query("POLYLINE")])
    texts = sorted((e.dxf.text, e.dxf.insert.x, e.dxf.insert.y, e.dxf.height) for e in msp.query("TEXT"))
    return {"entities": len(msp), "lines": lines, "arcs": arcs, "plines": plines,
            "texts": [t[1:] for t in texts], "strings": [t[0] for t in texts]}


def unlike(ours, theirs):
    """Why two records of ``drawn``'s form hold other entities (None where every line, arc,
    polyline and text is at the same place and size within 1e-6 mm, each text with its words;
    an arc's angles are one angle a turn apart, as a writer may give them)."""
    def turned(rows):
        return sorted([*r[:3], *(a % 360.0 for a in r[3:])] for r in rows)
    for kind in ("lines", "arcs", "plines", "texts"):
        mine, other = ((turned(r[kind]) for r in (ours, theirs)) if kind == "arcs" else
                       (ours[kind], theirs[kind]))
        apart = lines_apart(mine, other)
        if not apart <= 1e-6:
            return (f"the {kind} differ: {len(ours[kind])} against {len(theirs[kind])}, "
                    f"{apart:.3g} mm apart at most (a coordinate that is not a number is none)")
    if ours["strings"] != theirs["strings"]:
        return "the texts' words differ"
    return None


def lines_apart(ours, theirs):
    """The largest difference of two readers' entities of one kind (each a sorted list of rows
    of numbers: [x1, y1, x2, y2] of a line); inf where they read other numbers of them, none,
    or a coordinate that is not a number."""
    import numpy as np
    if [len(r) for r in ours] != [len(r) for r in theirs]:  # rows of other lengths
        return float("inf")
    a = np.asarray([v for r in ours for v in r], dtype=float)
    b = np.asarray([v for r in theirs for v in r], dtype=float)
    if a.shape != b.shape or a.size == 0 or not (np.isfinite(a).all() and np.isfinite(b).all()):
        return float("inf")
    return float(np.abs(a - b).max())


def child(code, *args):
    import json
    import subprocess
    out = subprocess.run([sys.executable, "-c", code, HERE, *map(str, args)], capture_output=True,
                         text=True, env=dict(os.environ, PYTHONPATH=os.path.dirname(HERE)))
    if out.returncode != 0:  # the side's own reason, not the bench's traceback
        raise SystemExit(f"a {'ezdxf' if code == EZDXF else 'qorvane'} run failed: {out.stderr.strip()[-600:]}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", help="not used: the benchmark is pure Python")
    ap.add_argument("--quick", action="store_true", help="10,000 entities")
    ap.add_argument("--repeats", type=int, default=3)
    ap.add_argument("--rounds", type=int, default=2, help="processes of each side, in turn (the best kept)")
    args = ap.parse_args()

    n = 10_000 if args.quick else 100_000
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "bench.dxf")
        made = make_file(src, n)
        size = os.path.getsize(src) / 1e6
        out = os.path.join(tmp, "out.dxf")
        ref_out = os.path.join(tmp, "ref.dxf")
        mine, theirs = [], []
        for _ in range(max(1, args.rounds)):  # the two processes in turn
            mine.append(child(OURS, src, out, args.repeats))
            theirs.append(child(EZDXF, src, ref_out, args.repeats))
        ours, ref = mine[0], theirs[0]
        for recs in (mine, theirs):
            if any({k: v for k, v in r.items() if k not in ("read", "write")} !=
                   {k: v for k, v in recs[0].items() if k not in ("read", "write")} for r in recs):
                print("a side's processes read different entities: no ratio")
                return 1
        for key in ("read", "write"):
            ours[key], ref[key] = min(r[key] for r in mine), min(r[key] for r in theirs)
        if ours["entities"] != made or ref["entities"] != made:
            print(f"entity counts differ: made {made}, ours {ours['entities']}, ezdxf {ref['entities']}")
            return 1
        # every line, arc, polyline and text where it was drawn (the file is in millimetres, as
        # ours reads), each text with its own words: in what each reader read and in what each
        # writer wrote, read back by ezdxf
        why = unlike(ours, ref)
        if why:
            print(f"the readers differ: {why}")
            return 1
        import ezdxf
        back = drawn(ezdxf.readfile(out).modelspace())
        why = unlike(back, ref) if ours["written"] == made == back["entities"] else "not every entity"
        if why:
            print(f"our written file differs from the drawing ({why}): made {made}, written "
                  f"{ours['written']}, read back {back['entities']}")
            return 1
        ref_back = drawn(ezdxf.readfile(ref_out).modelspace())
        why = unlike(ref_back, ref) if ref_back["entities"] == made else "not every entity"
        if why:
            print(f"ezdxf's written file differs from the drawing ({why}): made {made}, read back "
                  f"{ref_back['entities']}")
            return 1
        print(f"file: {made} entities, {size:.1f} MB")
        print(f"{'step':<28}{'seconds':>10}")
        print(f"{'dxf.import_into':<28}{ours['read']:>10.3f}")
        print(f"{'ezdxf.readfile':<28}{ref['read']:>10.3f}")
        print(f"{'ratio ours / ezdxf':<28}{ours['read'] / ref['read']:>10.2f}")
        print(f"{'plot.save (R12)':<28}{ours['write']:>10.3f}   ({ours['written']} entities, "
              f"{os.path.getsize(out) / 1e6:.1f} MB)")
        print(f"{'ezdxf saveas (R2000)':<28}{ref['write']:>10.3f}   "
              f"({os.path.getsize(ref_out) / 1e6:.1f} MB)")
        print(f"{'ratio ours / ezdxf':<28}{ours['write'] / ref['write']:>10.2f}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
