"""The drafting commands that change many objects at once, typed as a user types them
(``Engine.input_text``, the command line's own call), against the plainest Python that
makes the same records (a new record per object with its points shifted, scaled or
mirrored).

Usage: /usr/bin/python3 bench/bench_draft_commands.py [--objects 100000] [--repeat 3]

A drawing of lines and circles (half each) of ``--objects`` records and of an eighth as
many; on each, with every object selected: MOVE by (5, -3), SCALE by 2 about the origin,
MIRROR in the x axis erasing the source objects; and EXPLODE of as many polylines of two
segments each. Each code runs in its own process, the
two alternating, each row the best of ``--repeat``. Rows: the command's time and its ratio
to the anchor's, printed where both made the same records. Goals: the time per object at
the larger size is at most 4 times that at the smaller (a command that looks every object
up from the start grows with the square of the count: 8 times), and each command takes at
most 3 s at the larger size, with the anchor's records; a missed goal or other records make
the bench exit with 1.
"""

import argparse
import json
import subprocess
import sys
import os

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GROWTH = 4.0
LONGEST = 3.0
COMMANDS = {"MOVE": ["M", "0,0", "5,-3"], "SCALE": ["SC", "0,0", "2"],
            "MIRROR": ["MI", "0,0", "1,0", "Yes"], "EXPLODE": ["X"]}

CHILD = r"""
import hashlib, json, sys, time
sys.path.insert(0, sys.argv[1])
which, n, name = sys.argv[2], int(sys.argv[3]), sys.argv[4]
typed = json.loads(sys.argv[5])


def drawing(n):
    out = []
    for k in range(n):
        x, y = float(k % 1000), float(k // 1000)
        if name == "EXPLODE":
            out.append({"type": "pline", "pts": [[x, y], [x + 0.5, y], [x + 0.5, y + 0.5]],
                        "closed": False, "layer": "0", "id": k + 1})
        elif k % 2:
            out.append({"type": "circle", "c": [x, y], "r": 0.25, "layer": "0", "id": k + 1})
        else:
            out.append({"type": "line", "p1": [x, y], "p2": [x + 0.5, y + 0.5], "layer": "0",
                        "id": k + 1})
    return out


def digest(ents):
    keep = [[e["id"], e["type"]] + [e[k] for k in ("p1", "p2", "c", "r") if k in e]
            for e in ents]
    return hashlib.sha1(json.dumps(keep).encode()).hexdigest()


ents = drawing(n)
if which == "qorvane":
    from qorvane.draft import commands as C
    eng = C.Engine({"spaces": {"sheet": ents}, "next_id": n + 1})
    eng.selection = [e["id"] for e in ents]
    t = time.perf_counter()
    for line in typed:
        eng.input_text(line)
    t = time.perf_counter() - t
    if eng.busy:
        raise SystemExit("the command did not end")
    got = eng.entities
else:
    def each(f):
        return lambda p: [float(v) for v in f(p[0], p[1])]
    shift = {"MOVE": each(lambda x, y: (x + 5.0, y - 3.0)),
             "SCALE": each(lambda x, y: (2.0 * x, 2.0 * y)),
             "MIRROR": each(lambda x, y: (x, 0.0 - y)),      # 0 - 0 is +0, as mirrored
             "EXPLODE": None}[name]
    t = time.perf_counter()
    got = []
    next_id = n + 1
    for e in ents:
        if name == "EXPLODE":
            pts = e["pts"]
            for a, b in zip(pts, pts[1:]):
                got.append({"type": "line", "p1": list(a), "p2": list(b), "layer": e["layer"],
                            "id": next_id})
                next_id += 1
            continue
        r = dict(e)
        for k in ("p1", "p2", "c"):
            if k in r:
                r[k] = shift(r[k])
        if name == "SCALE" and "r" in r:
            r["r"] = 2.0 * r["r"]
        got.append(r)
    t = time.perf_counter() - t
print(json.dumps([t, digest(got)]))
"""


def run(which, n, name, repeat):
    best, answer = None, None
    for _ in range(repeat):
        proc = subprocess.run([sys.executable, "-c", CHILD, ROOT, which, str(n), name,
                               json.dumps(COMMANDS[name])],
                              capture_output=True, text=True, timeout=1800)
        if proc.returncode != 0:
            raise SystemExit(f"{which} {name} failed:\n{proc.stderr}")
        t, answer = json.loads(proc.stdout)
        best = t if best is None else min(best, t)
    return best, answer


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--objects", type=int, default=100_000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build", help="ignored")
    ap.add_argument("--quick", action="store_true", help="one run of each")
    args = ap.parse_args()
    repeat = 1 if args.quick else args.repeat
    sizes = (args.objects // 8, args.objects)
    ours, anchor = {}, {}
    made = {}  # (code, command, objects): the records of every process, not the fastest's alone
    for _ in range(repeat):  # alternating, each code in a process of its own
        for name in COMMANDS:
            for n in sizes:
                for which, into in (("qorvane", ours), ("python", anchor)):
                    t, answer = run(which, n, name, 1)
                    key = (name, n)
                    made.setdefault((which, *key), set()).add(answer)
                    if key not in into or t < into[key][0]:
                        into[key] = [t, answer]
    ok = True
    print(f"{'command':25} {'typed':>10} {'plain loop':>11} {'ratio':>7}")
    for name in COMMANDS:
        for n in sizes:
            t, answer = ours[(name, n)]
            a, other = anchor[(name, n)]
            alike = all(len(made[which, name, n]) == 1 for which in ("qorvane", "python"))
            same = answer == other and alike
            ok = ok and same
            ratio = f"{t / a:7.2f}" if same and a > 0 else "      -"
            print(f"{name + f' ({n:,} objects)':25} {t:9.3f}s {a:10.3f}s {ratio}"
                  + ("" if same else "   (the records differ)" if alike else
                     "   (NOT the same records in every process of a code)"))
    for name in COMMANDS:
        short, long_ = (ours[(name, n)][0] for n in sizes)
        growth = (long_ / sizes[1]) / max(short / sizes[0], 1e-12)
        met = growth <= GROWTH and long_ <= LONGEST
        ok = ok and met
        print(f"{name}: time per object x{growth:.2f} at 8 times the objects (goal at most "
              f"x{GROWTH:g}), {long_:.3f} s at {sizes[1]:,} objects (goal at most "
              f"{LONGEST:g} s){'' if met else '  MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
