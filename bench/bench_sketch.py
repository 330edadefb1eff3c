"""Sketch solver benchmark against SolveSpace's libslvs on the same sketches.

Usage: /usr/bin/python3 bench/bench_sketch.py [--build DIR] [--quick] [--repeat N]

Each code runs in its own process on the cores this one may use (pin with
taskset), libslvs (Debian libslvs1, through ctypes) at its defaults, the two
processes alternating; the best time of each is kept.  Sketches:

- rectangle chains of 96, 200 and 1,000 entities: rectangles of the editor's
  rectangle tool (horizontal and vertical sides), each with a width and a
  height and joined corner to corner, the first on the origin; fully defined
  and drawn a few per cent off;
- a line chain: 100 lines end to end, each with a length and an angle to the
  next, the first horizontal from the origin;
- arc chains of 50 and 200 entities: lines and tangent arcs in turn, every
  line with its length and every arc with its radius (two freedoms per arc:
  its sweep and the hinge where the next line starts), so that the chain
  reaches no farther than its length;
- a 24-tooth gear profile: root and tip arcs about the origin, flanks, one
  radius of each kind, equal radii, chords and flank lengths; fully defined;
- gear profiles of 62 and 125 teeth (497 and 1,001 entities), dragged with
  the root radius free (its dimension left off the solved drawing), so that
  a pulled tooth tip moves the whole ring.

For each: the full solve from the sloppy drawing (the first solve of that
sketch: nothing compiled before); a drag step from the solved drawing (the
last point of a chain, a tooth tip of the gear, pulled a little: where the
sketch is fully defined the drag cannot move it), timed as the editor's
frames after the first, which reuse the compiled sketch; for the arc chains
also a drag toward a target ten chain lengths away, which no configuration
reaches.  "again" is a solve of a sketch compiled before.  libslvs's time is
its Slvs_Solve call alone; ours is sketch_settle.solve, model and status
included.

A ratio needs both answers: libslvs's result OKAY, our solve converged, both codes
counting the same freedoms left, and on a sketch both find fully defined every point
within 1e-6 of the sketch's extent of libslvs's (else "differ", no ratio and a missed
goal); under-defined sketches have many answers, and each code's own is kept. Each code's
answers (results, statuses, freedoms, points within 1e-6) must be the same in each of its
processes, whose least times are kept (else "differ" and a missed goal).

libslvs solves each sketch two ways in turn: with its failed-constraint reporting
(calculateFaileds, as its own example sets it) and without; its time is the faster
way's where that run gave the same result, freedoms and points, else the first's.

Goals: a drag step of the 200-entity chain <= 16 ms; solve and drag <= 2x
libslvs wherever libslvs is faster; a drag step of every gear <= 0.5x
libslvs; an unreachable drag <= 2 full solves.

Large sketches (in a process of their own): separate rectangles and one closed
polyline of 500 and 2,000 lines, timed for their contours (sketch.contours) and
the profile's geometry script (sketch.profile), and with a CAD session for the
build of a part extruded from the rectangles (kernel.build, the CAD server's
face naming included; --quick leaves the builds out). No other code works out
these, so there is no outside anchor: the 500-line case is (its runs and those
of the 2,000-line case in turn), and the time per line at 2,000 lines is printed
against it (goal for contours and script: at
most 1.5x, i.e. linear; the build's ratio is printed only, and only where both builds made
their part). A time counts only with its
answer: a closed contour per rectangle (one for the polyline), and a script of as many
lines as the sketch and a plane surface per contour (else the goal is missed).

Exits 1 when a goal is missed, and when libslvs is not installed (its goals unchecked).
"""

import argparse
import copy
import json
import math
import os
import random
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# Points of two solves of a fully defined sketch this far apart (over its extent) are one answer.
AGREE = 1e-6
# A drag step of a gear at most this many times libslvs's.
GEAR_DRAG = 0.5
sys.path.insert(0, os.path.join(HERE, ".."))
sys.path.insert(0, HERE)

from qorvane import sketch as S  # noqa: E402

import _skip  # noqa: E402


def chain(n_rect, seed=1):
    """n_rect dimensioned rectangles joined corner to corner, drawn a little off."""
    rnd = random.Random(seed)
    sk = S.new()
    prev = None
    for i in range(n_rect):
        pids, lids = S.rectangle(sk, 0.12 * i, 0.0, 0.1, 0.05 + 0.01 * (i % 3))
        S.dimension(sk, "distance", [lids[0]], 0.1)
        S.dimension(sk, "distance", [lids[1]], 0.05 + 0.01 * (i % 3))
        S.relate(sk, "coincident", pids[0], "O" if prev is None else prev)
        prev = pids[1]
    _jitter(sk, rnd, 0.004)
    return sk


def _jitter(sk, rnd, d):
    for e in sk["entities"]:
        if e["type"] == "point":
            e["x"] += rnd.uniform(-d, d)
            e["y"] += rnd.uniform(-d, d)


def line_chain(n=100, seed=2):
    """n lines end to end, lengths and angles to the next, the first horizontal."""
    rnd = random.Random(seed)
    sk = S.new()
    pts, heading = [(0.0, 0.0)], 0.0
    turns = [35.0 if i % 2 else -25.0 for i in range(n - 1)]
    for i in range(n):
        if i:
            heading += math.radians(turns[i - 1])
        x, y = pts[-1]
        pts.append((x + 0.02 * math.cos(heading), y + 0.02 * math.sin(heading)))
    pids, lids = S.polyline(sk, pts, closed=False)
    S.relate(sk, "coincident", pids[0], "O")
    S.relate(sk, "horizontal", lids[0])
    for i, ln in enumerate(lids):
        S.dimension(sk, "distance", [ln], 0.02)
        if i:
            S.dimension(sk, "angle", [lids[i - 1], ln], abs(turns[i - 1]))
    _jitter(sk, rnd, 0.0008)
    return sk


def arc_chain(n_ent, seed=3):
    """Lines and tangent arcs in turn (7 entities per pair), turning
    left and right; lengths and radii, the first line horizontal from the origin."""
    rnd = random.Random(seed)
    sk = S.new()
    x, y, heading = 0.0, 0.0, 0.0
    start = "O"
    r, length = 0.01, 0.02
    for i in range(max(n_ent // 7, 1)):
        end = S.add_point(sk, x + length * math.cos(heading), y + length * math.sin(heading))
        ln = S.add_line(sk, start, end)
        S.dimension(sk, "distance", [ln], length)
        if i == 0:
            S.relate(sk, "horizontal", ln)
        x, y = x + length * math.cos(heading), y + length * math.sin(heading)
        left = i % 2 == 0
        turn = math.radians(60.0) * (1 if left else -1)
        nx, ny = -math.sin(heading), math.cos(heading)
        s = 1 if left else -1
        cx, cy = x + s * r * nx, y + s * r * ny
        c = S.add_point(sk, cx, cy)
        a0 = math.atan2(y - cy, x - cx)
        heading += turn
        x2, y2 = cx + r * math.cos(a0 + turn), cy + r * math.sin(a0 + turn)
        nxt = S.add_point(sk, x2, y2)
        arc = S.add_arc(sk, c, end, nxt) if left else S.add_arc(sk, c, nxt, end)
        S.relate(sk, "tangent", ln, arc)
        S.dimension(sk, "radius", [arc], r)
        x, y, start = x2, y2, nxt
        last = S.add_point(sk, x + length * math.cos(heading), y + length * math.sin(heading))
        ln2 = S.add_line(sk, start, last)
        S.relate(sk, "tangent", ln2, arc)
        S.dimension(sk, "distance", [ln2], length)
        start = last
        x, y = x + length * math.cos(heading), y + length * math.sin(heading)
    _jitter(sk, rnd, 0.0005)
    return sk


def gear(teeth=24, seed=4):
    """A closed profile of root and tip arcs about the origin and their flanks."""
    rnd = random.Random(seed)
    sk = S.new()
    rr, rt = 0.040, 0.048
    pitch = 2 * math.pi / teeth
    pts = []
    for i in range(teeth):
        a = i * pitch
        for ang, rad in ((a, rr), (a + 0.38 * pitch, rr), (a + 0.5 * pitch, rt),
                         (a + 0.8 * pitch, rt)):
            pts.append(S.add_point(sk, rad * math.cos(ang), rad * math.sin(ang)))
    roots, tips, segs = [], [], []
    for i in range(teeth):
        p = pts[4 * i:4 * i + 4]
        nxt = pts[(4 * i + 4) % len(pts)]
        roots.append(S.add_arc(sk, "O", p[0], p[1]))
        segs.append(S.add_line(sk, p[1], p[2]))
        tips.append(S.add_arc(sk, "O", p[2], p[3]))
        segs.append(S.add_line(sk, p[3], nxt))
    S.dimension(sk, "radius", [roots[0]], rr)
    S.dimension(sk, "radius", [tips[0]], rt)
    for arcs in (roots, tips):
        for a in arcs[1:]:
            S.relate(sk, "equal", arcs[0], a)
    S.relate(sk, "horizontal", "O", pts[0])
    for i, p in enumerate(pts[:-1]):   # every chord but the last, which closes the ring
        d = S.dimension(sk, "distance", [p, pts[i + 1]])
        d["value"] = round(d["value"], 6)
    _jitter(sk, rnd, 0.0003)
    return sk


def cases(quick):
    out = [("rectangles 96", lambda: chain(12), "P48"),
           ("rectangles 200", lambda: chain(25), "P100")]
    if not quick:
        out.append(("rectangles 1000", lambda: chain(125), "P500"))
    out += [("line chain 201", line_chain, None), ("arc chain 50", lambda: arc_chain(50), None)]
    if not quick:
        out.append(("arc chain 200", lambda: arc_chain(200), None))
    out.append(("gear 24 teeth", gear, "P3"))
    if not quick:
        out += [("gear 500", lambda: gear(62), "P3 free"), ("gear 1000", lambda: gear(125), "P3 free")]
    return out


def _drag_point(sk, pid):
    if pid is None:
        return [e["id"] for e in sk["entities"] if e["type"] == "point"][-1]
    return pid


def _chain_length(sk):
    P = S.points(sk)
    return sum(math.dist(P[e["p1"]], P[e["p2"]]) for e in sk["entities"] if e["type"] == "line")


def _prepare(make, pid, quick):
    """(sloppy sketch, solved sketch for drags, dragged point, near target, far target)."""
    from qorvane import sketch_settle as ss
    sk = make()
    solved = copy.deepcopy(sk)
    ss.solve(solved)
    if pid == "P48" or pid == "P100" or pid == "P500":
        solved["dims"].pop()   # the last height: the chain's far corner can move
    if pid is not None and pid.endswith(" free"):
        solved["dims"].pop(0)  # the root radius: the gear's ring can grow and shrink
        pid = pid.split()[0]
    pid = _drag_point(solved, pid)
    p = S.entity(solved, pid)
    near = (p["x"] + 0.002, p["y"] + 0.003)
    far = (p["x"] + 10 * _chain_length(solved), p["y"])
    return sk, solved, pid, near, far


def _best(fn, repeat):
    best = math.inf
    for _ in range(repeat):
        best = min(best, fn())
    return best


def _best_each(fns, repeat):
    """The best of the seconds each of fns returns, their calls in turn."""
    best = [math.inf] * len(fns)
    for _ in range(repeat):
        for i, fn in enumerate(fns):
            best[i] = min(best[i], fn())
    return best


#: The suffix of libslvs's figures without its failed-constraint reporting.
FAST = "_fast"


def slvs_way(ref, k):
    """(seconds, way) of libslvs's ``k`` ("solve" or "drag") on its faster way to its own
    answer: without the failed-constraint reporting where that run gave the same result,
    freedoms and points (within AGREE of the extent) and was faster, else as its example
    sets it; (None, "") without a time."""
    t = ref.get(k)
    fast = ref.get(k + FAST)
    if t is None:
        return None, ""
    pre = "" if k == "solve" else "drag_"
    same = (fast is not None
            and ref.get(pre + "result") == ref.get(pre + "result" + FAST)
            and ref.get(pre + "dof") == ref.get(pre + "dof" + FAST)
            and apart(ref.get(pre + "at" + FAST, {}), ref.get(pre + "at", {})) <= AGREE)
    if same and fast < t:
        return fast, "no failed-constraint reporting"
    return t, "failed-constraint reporting"


def _points(sk):
    """{point id: [x, y]} of a solved sketch."""
    return {str(e["id"]): [float(e["x"]), float(e["y"])] for e in sk["entities"] if e["type"] == "point"}


def _slvs_points(s):
    """{point id: [x, y]} of libslvs's last solve."""
    return {str(pid): [s.last[a], s.last[b]] for pid, (a, b) in s.point_params.items()}


def apart(ours, theirs):
    """The largest distance between the same points of two solved sketches over the
    sketch's extent (inf where they do not hold the same points, or a coordinate is not a
    number: max() would pass over it)."""
    if set(ours) != set(theirs) or not ours:
        return math.inf
    if not all(math.isfinite(v) for xy in (*ours.values(), *theirs.values()) for v in xy):
        return math.inf
    extent = max(max(abs(v) for v in xy) for xy in theirs.values()) or 1.0
    return max(math.dist(ours[k], theirs[k]) for k in ours) / extent


def unlike(row, ref, k):
    """Why our ``k`` ("solve" or "drag") of a sketch and libslvs's are not one answer, or None:
    the freedoms they count differ, or a sketch both find fully defined has points farther
    apart than AGREE of its extent."""
    dof = "dof" if k == "solve" else "drag_dof"
    if row[dof] != ref.get(dof):
        return f"{k}: {row[dof]} freedoms left against libslvs's {ref.get(dof)}"
    if row[dof] == 0:
        d = apart(row["at" if k == "solve" else "drag_at"], ref.get("at" if k == "solve" else "drag_at", {}))
        if not d <= AGREE:
            return f"{k}: points {d:.1e} apart"
    return None


#: What a code answers for a sketch beside its times: the same in each of its processes.
ANSWERS = ("result", "dof", "status", "converged", "drag_result", "drag_dof", "drag_converged", "far_status",
           "result" + FAST, "dof" + FAST, "drag_result" + FAST, "drag_dof" + FAST)


def runs_differ(first, again):
    """Why two processes of one code answered a sketch otherwise (None where alike): a result,
    status or count of freedoms, or points farther apart than AGREE of the sketch's extent."""
    for k in ANSWERS:
        if first.get(k) != again.get(k):
            return f"its processes answered otherwise ({k} {first.get(k)!r} against {again.get(k)!r})"
    for k in ("at", "drag_at", "at" + FAST, "drag_at" + FAST):
        if k in first and not apart(again.get(k, {}), first[k]) <= AGREE:
            return f"its processes' points ({k}) lie apart"
    return None


def worker(code, quick, repeat):
    """Time every case with one code; prints one JSON object per case."""
    if code == "slvs":
        import _slvs
        lib = _slvs.load()
        if lib is None:
            print(json.dumps({"skip": "libslvs1 is not installed"}))
            return
    from qorvane import sketch_settle as ss
    for name, make, pid in cases(quick):
        sk, solved, pid, near, far = _prepare(make, pid, quick)
        row = {"case": name, "entities": len(sk["entities"])}
        if code == "slvs":
            a, b = _slvs.Slvs(lib, sk), _slvs.Slvs(lib, solved)
            # its two ways in turn: with the failed constraints worked out (its example's
            # setting) and without, its faster way where it reaches the same answer
            ways = {"": True, FAST: False}
            for k, fn in (("solve", lambda f: a.solve(faileds=f)[0]),
                          ("drag", lambda f: b.solve((pid, near), faileds=f)[0])):
                times = _best_each([lambda f=f: fn(f) for f in ways.values()], repeat)
                row.update({k + way: t for way, t in zip(ways, times)})
            for way, f in ways.items():
                row["result" + way], row["dof" + way] = a.solve(faileds=f)[1:]
                row["at" + way] = _slvs_points(a)
                row["drag_result" + way], row["drag_dof" + way] = b.solve((pid, near), faileds=f)[1:]
                row["drag_at" + way] = _slvs_points(b)
            if name.startswith("arc"):
                row["far"] = _best(lambda: b.solve((pid, far))[0], repeat)
        else:
            def timed(rec, drag=None, cold=False):
                copies = [copy.deepcopy(rec) for _ in range(repeat + 1)]
                if not cold:
                    ss.solve(copies.pop(), drag)   # the editor's first frame compiles the sketch

                def one():
                    c = copies.pop()
                    if cold:
                        ss._CACHE.clear()
                    t = time.perf_counter()
                    ss.solve(c, drag)
                    return time.perf_counter() - t
                return _best(one, repeat)
            row["solve"] = timed(sk, cold=True)
            row["warm"] = timed(sk)
            row["drag"] = timed(solved, {pid: near})
            got = copy.deepcopy(sk)
            st = ss.solve(got)
            row["status"], row["dof"], row["converged"] = st["status"], st["dof"], bool(st["converged"])
            row["at"] = _points(got)
            got = copy.deepcopy(solved)
            st = ss.solve(got, {pid: near})
            row["drag_converged"], row["drag_dof"] = bool(st["converged"]), st["dof"]
            row["drag_at"] = _points(got)
            if name.startswith("arc"):
                row["far"] = timed(solved, {pid: far})
                got = copy.deepcopy(solved)
                row["far_status"] = ss.solve(got, {pid: far})["status"]
        print(json.dumps(row), flush=True)


def large(kind, lines):
    """``lines`` lines: separate rectangles on a grid, or one closed wavy polyline."""
    sk = S.new()
    if kind == "rectangles":
        k = lines // 4
        side = math.ceil(math.sqrt(k))
        for i in range(k):
            r, c = divmod(i, side)
            S.rectangle(sk, 0.01 * c, 0.01 * r, 0.006, 0.004 + 0.001 * (i % 3))
        return sk
    pts = []
    for i in range(lines):
        t = 2 * math.pi * i / lines
        r = 0.05 * (1 + 0.2 * math.sin(7 * t))
        pts.append((r * math.cos(t), r * math.sin(t)))
    S.polyline(sk, pts, closed=True)
    return sk


def large_worker(quick, repeat):
    """Time contours, profile script and (unless quick) build of the large sketches;
    prints one JSON object per case."""
    from qorvane import geostore as G
    from qorvane.geometry import Geometry
    session = None
    if not quick:
        try:
            from qorvane.cad import kernel, session as cad
            session = cad.Session(timeout=1200) if cad.available() else None
        except ImportError:
            session = None

    def best(fns):
        """The best time of each of fns, their runs alternating (a busy spell of
        the machine slows both sizes alike)."""
        out = [math.inf] * len(fns)
        for _ in range(repeat):
            for i, fn in enumerate(fns):
                t = time.perf_counter()
                fn()
                out[i] = min(out[i], time.perf_counter() - t)
        return out

    try:
        for kind in ("rectangles", "polyline"):
            sizes = (500, 2000)
            sks = [large(kind, lines) for lines in sizes]
            contours = best([lambda sk=sk: S.contours(sk) for sk in sks])
            script = best([lambda sk=sk: S.profile(Geometry(3), sk) for sk in sks])
            for lines, sk, tc, ts in zip(sizes, sks, contours, script):
                row = {"case": f"{kind} {lines}", "kind": kind, "lines": lines,
                       "contours": tc, "script": ts, **large_answer(sk)}
                if session is not None and kind == "rectangles":
                    g = G.empty(3)
                    g["features"] = [{"name": "Pad", "kind": "extrude", "op": "add",
                                      "params": {"sketch": sk, "depth": 0.002}}]
                    session.clear()
                    t = time.perf_counter()
                    part = kernel.build(g, s=session)
                    row["build"] = time.perf_counter() - t
                    row["build_error"] = None if part.error is None else str(part.error)
                print(json.dumps(row), flush=True)
    finally:
        if session is not None:
            session.close()


def large_answer(sk):
    """What the timed calls give for the sketch ``sk``: its closed contours, and the lines and
    plane surfaces of its profile's script."""
    from qorvane.geometry import Geometry
    geo = Geometry(3)
    S.profile(geo, sk)
    text = "\n".join(geo._lines)
    return {"loops": len(S.contours(sk)), "script_lines": text.count("Line("),
            "surfaces": text.count("Plane Surface(")}


def large_unlike(row):
    """Why a large sketch's row (its ``large_answer`` beside its times) is no answer of the
    sketch ``large`` drew (None where it is): a closed contour per rectangle of four lines
    (one for the polyline), a script line per line and a plane surface per contour. A quick
    wrong answer meets any time goal."""
    loops = row["lines"] // 4 if row["kind"] == "rectangles" else 1
    want = {"loops": loops, "script_lines": row["lines"], "surfaces": loops}
    got = {k: row.get(k) for k in want}
    if got != want:
        return ", ".join(f"{got[k]} {k.replace('_', ' ')}, not {want[k]}" for k in want if got[k] != want[k])
    return None


def _report_large(rows):
    """Print the large-sketch table, the per-line ratios against 500 lines; True when
    contours and script are linear."""
    print("\nlarge sketches (times in ms; per line at 2,000 against 500 lines)")
    print(f"{'sketch':<17} {'contours':>9} {'ratio':>6} {'script':>9} {'ratio':>6} "
          f"{'build':>10} {'ratio':>6}")
    base = {r["kind"]: r for r in rows if r["lines"] == 500}
    ok = True
    for r in rows:
        b = base[r["kind"]]
        cells = []
        for k in ("contours", "script", "build"):
            if k not in r:
                cells.append(f"{'-':>9} {'-':>6}" if k != "build" else f"{'-':>10} {'-':>6}")
                continue
            if k == "build" and (r.get("build_error") or b.get("build_error")):
                # a failed build is no part: no ratio of its time
                cells.append(f"{r[k] * 1e3:10.1f} {'-':>6}")
                continue
            per = (r[k] / r["lines"]) / (b[k] / b["lines"])
            if k != "build":
                ok &= per <= 1.5
            cells.append(f"{r[k] * 1e3:{10 if k == 'build' else 9}.1f} {per:6.2f}")
        note = f"  ({r['build_error']})" if r.get("build_error") else ""
        why = large_unlike(r)
        if why:
            ok = False
            note += f"  not the sketch's answer ({why}): no time of it counts"
        print(f"{r['case']:<17} {' '.join(cells)}{note}")
    print(f"goal (contours and script linear, ratio <= 1.5): {'met' if ok else 'NOT MET'}")
    return ok


def _run(code, quick, repeat):
    cmd = [sys.executable, os.path.abspath(__file__), "--worker", code, "--repeat", str(repeat)]
    if quick:
        cmd.append("--quick")
    out = subprocess.run(cmd, capture_output=True, text=True, check=True).stdout
    return [json.loads(line) for line in out.splitlines() if line.startswith("{")]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=None, help="unused: both codes are libraries")
    ap.add_argument("--quick", action="store_true", help="the smaller sketches, fewer repeats")
    ap.add_argument("--repeat", type=int, default=None)
    ap.add_argument("--worker", choices=("qorvane", "slvs", "large"), help=argparse.SUPPRESS)
    args = ap.parse_args()
    repeat = args.repeat or (3 if args.quick else 7)
    if args.worker == "large":
        large_worker(args.quick, repeat)
        return 0
    if args.worker:
        worker(args.worker, args.quick, repeat)
        return 0
    ours, theirs = {}, {}
    for _ in range(1 if args.quick else 2):   # alternate the two processes
        for code, into in (("slvs", theirs), ("qorvane", ours)):
            for row in _run(code, args.quick, repeat):
                if "skip" in row:
                    # the goals against libslvs are its ratios: none is checked without it
                    return _skip.not_checked("libslvs: " + row["skip"])
                old = into.get(row["case"])
                if old is None:
                    into[row["case"]] = row
                else:
                    # the least time of each step beside the first process's answers: both
                    # processes must have given them
                    why = runs_differ(old, row)
                    if why:
                        old.setdefault("differ", why)
                    for k in ("solve", "warm", "drag", "far", "solve" + FAST, "drag" + FAST):
                        if k in row:
                            old[k] = min(old[k], row[k])
    print(f"cpus {len(os.sched_getaffinity(0))}, load {os.getloadavg()[0]:.1f}; times in ms "
          "(best of the runs)")
    if args.quick:
        _skip.left_out("the 1,000-entity rectangles, the 200-entity arc chain, the gears of 500 and "
                       "1,000 entities and the part builds")
    print(f"{'sketch':<17}{'ents':>5} {'solve':>8} {'slvs':>7} {'ratio':>6}  {'drag':>7} "
          f"{'slvs':>7} {'ratio':>6}  {'again':>6}  status")
    ok = True
    for name, row in ours.items():
        ref = theirs.get(name, {})
        cells, notes, faster = [], [], []
        differ = [f"{who}: {rec['differ']}" for who, rec in (("ours", row), ("libslvs", ref)) if "differ" in rec]
        for k in ("solve", "drag"):
            t = row[k] * 1e3
            r, way = slvs_way(ref, k)
            if way.startswith("no"):
                faster.append(k)
            if differ:  # no time of a code's run whose answer is not its other run's
                cells.append(f"{t:8.2f} {'-':>7} {'differ':>6}")
                ok = False
                continue
            # a gear's drag has its own goal against libslvs: without libslvs's time it is missed
            gear_drag = k == "drag" and name.startswith("gear")
            if r is None:
                cells.append(f"{t:8.2f} {'-':>7} {'-':>6}")
                if gear_drag:
                    ok = False
                    notes.append(f"drag: no libslvs run, the goal of {GEAR_DRAG}x missed")
                continue
            result = ref.get("result" if k == "solve" else "drag_result", 0)
            if result != 0:  # SLVS_RESULT_OKAY: no ratio to a solve libslvs failed
                cells.append(f"{t:8.2f} {'failed':>7} {f'({result})':>6}")
                if gear_drag:
                    ok = False
                    notes.append(f"drag: libslvs failed ({result}), the goal of {GEAR_DRAG}x missed")
                continue
            if not row.get("converged" if k == "solve" else "drag_converged", True):
                cells.append(f"{t:8.2f} {r * 1e3:7.2f} {'unsolved':>6}")  # no ratio to an unsolved sketch
                ok = False
                continue
            # both codes must count the same freedoms, and reach the one answer of a fully defined sketch
            why = unlike(row, ref, k)
            if why:
                cells.append(f"{t:8.2f} {r * 1e3:7.2f} {'differ':>6}")
                notes.append(why)
                ok = False
                continue
            ratio = row[k] / r
            ok &= ratio <= 2.0
            if gear_drag:
                good = ratio <= GEAR_DRAG
                ok &= good
                if not good:
                    notes.append(f"drag {ratio:.2f} x libslvs misses {GEAR_DRAG}")
            cells.append(f"{t:8.2f} {r * 1e3:7.2f} {ratio:6.2f}")
        ref_dof = f", libslvs dof {ref['dof']}" if "dof" in ref else ""
        print(f"{name:<17}{row['entities']:>5} {cells[0]}  {cells[1]}  {row['warm'] * 1e3:6.2f}  "
              f"{row['status']}, dof {row['dof']}{ref_dof}"
              + "".join(f"; {n}" if n.startswith("drag") and "apart" not in n and "freedoms" not in n else f"; {n}: no ratio"
                        for n in notes + differ)
              + (f"; libslvs's {' and '.join(faster)} without its failed-constraint reporting" if faster else ""))
    print("\nunreachable drag (target ten chain lengths away)")
    for name, row in ours.items():
        if "far" not in row:
            continue
        ref = theirs.get(name, {}).get("far")
        per = row["far"] / row["solve"]
        good = per <= 2.0
        ok &= good
        slvs = f", libslvs {ref * 1e3:.2f} ms" if ref else ""
        print(f"{name:<17} {row['far'] * 1e3:8.2f} ms = {per:.2f} full solves, "
              f"{row['far'] / row['warm']:.1f} solves of the compiled sketch "
              f"({row['far_status']}){slvs}  goal <= 2: {'ok' if good else 'SLOW'}")
    drag200 = ours.get("rectangles 200", {}).get("drag")
    if drag200 is not None:
        good = drag200 <= 0.016
        ok &= good
        print(f"\ndrag step at 200 entities {drag200 * 1e3:.2f} ms, goal <= 16 ms: "
              f"{'ok' if good else 'SLOW'}")
    print(f"goals (<= 2x libslvs where it is faster; gear drags <= {GEAR_DRAG}x; drags): "
          f"{'met' if ok else 'NOT MET'}")
    large = _report_large(_run("large", args.quick, repeat))
    return 0 if ok and large else 1


if __name__ == "__main__":
    sys.exit(main())
