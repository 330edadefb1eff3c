"""The drafting prompt's arithmetic on long typed texts: ``eval_number`` (what the
command line calls with the text typed at a prompt) against Python's own parser and
evaluator of the same arithmetic (``eval`` of the compiled text, ``pi`` as its digits).

Usage: /usr/bin/python3 bench/bench_prompt.py [--chars 20000] [--repeat 3]

Texts of ``--chars`` characters and of 8 times as many: a long sum ("1+2*3-...") that
evaluates, the same sum ending in a letter (refused only at its end) and a deep
parenthesis run (refused for its depth). Each code runs in its own process, the two
alternating, each row the best of ``--repeat``; the anchor's recursion limit is raised so that
Python's compiler answers the long sums. Rows: time per text and its ratio to the anchor's,
printed where both give the same answer (the same number, or both refuse; answers that
differ make the bench exit with 1).
Goals: on every kind of text the time per character at 8 times the length is at most 3
times that at the shorter length (a time that grows with the square of the length makes
8), and every text of the longer length is answered within 0.5 s, each with its right
answer in every run (the sum's value, the others refused with the ValueError the prompt
answers "Type a number" to); a missed goal or a wrong answer makes the bench exit with 1.
"""

import argparse
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GROWTH = 3.0
LONGEST = 0.5

CHILD = r"""
import json, math, sys, time
sys.path.insert(0, sys.argv[1])
which, repeat = sys.argv[2], int(sys.argv[3])
texts = json.loads(sys.stdin.read())
if which == "qorvane":
    from qorvane.draft.commands import eval_number as run
    # the prompt takes a ValueError as "Type a number"; anything else leaves it unanswered
    refusals = (ValueError,)
else:
    refusals = (ValueError, SyntaxError, RecursionError, MemoryError, ZeroDivisionError)
    # a long sum is as deep as it has terms: Python's compiler answers it only past its
    # default recursion limit
    sys.setrecursionlimit(1_000_000)

    def run(text):
        code = compile(text.replace("pi", repr(math.pi)), "<prompt>", "eval")
        v = float(eval(code, {"__builtins__": {}}))
        if not math.isfinite(v):
            raise ValueError(text)
        return v
out = {}
for name, text in texts.items():
    best, answer = None, None
    for _ in range(repeat):
        t = time.perf_counter()
        try:
            answer = run(text)
        except refusals:
            answer = "refused"
        except Exception as e:
            answer = "raised " + type(e).__name__
        t = time.perf_counter() - t
        best = t if best is None else min(best, t)
    out[name] = [best, answer]
print(json.dumps(out))
"""


def texts(n):
    terms = n // 4
    total = "+".join(f"{k % 9 + 1}*2" for k in range(terms))
    return {"sum": total, "sum ending in a letter": total + "x",
            "deep parentheses": "(" * (n // 2) + "1" + ")" * (n // 2)}


def answers(n):
    """What each text of ``texts(n)`` must give: the sum's value, or a refusal."""
    return {"sum": float(sum(2 * (k % 9 + 1) for k in range(n // 4))),
            "sum ending in a letter": "refused", "deep parentheses": "refused"}


def run(which, cases, repeat):
    proc = subprocess.run([sys.executable, "-c", CHILD, ROOT, which, str(repeat)],
                          input=json.dumps(cases), capture_output=True, text=True, timeout=1200)
    if proc.returncode != 0:
        raise SystemExit(f"{which} failed:\n{proc.stderr}")
    return json.loads(proc.stdout)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--chars", type=int, default=20000)
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--build", help="ignored")
    ap.add_argument("--quick", action="store_true", help="one run of each")
    args = ap.parse_args()
    repeat = 1 if args.quick else args.repeat
    sizes = (args.chars, 8 * args.chars)
    cases = {f"{name} ({n:,} chars)": text for n in sizes for name, text in texts(n).items()}
    ours, anchor, given = {}, {}, {}
    for _ in range(repeat):  # alternating, each code in a process of its own
        for which, into in (("qorvane", ours), ("python", anchor)):
            for name, (t, answer) in run(which, cases, 1).items():
                if which == "qorvane":  # every run's answer, not only the fastest's
                    given.setdefault(name, []).append(answer)
                if name not in into or t < into[name][0]:
                    into[name] = [t, answer]
    ok = True
    print(f"{'text':42} {'eval_number':>12} {'Python eval':>12} {'ratio':>7}")
    for name in cases:
        t, answer = ours[name]
        a, other = anchor[name]
        same = answer == other
        ratio = f"{t / a:7.2f}" if same and a > 0 else "      -"
        print(f"{name:42} {t:11.4f}s {a:11.4f}s {ratio}"
              + ("" if same else f"   (answers differ: {answer!r} / {other!r})"))
        ok = ok and same
    for n in sizes:      # a quick wrong answer meets any time goal
        for kind, want in answers(n).items():
            for got in given[f"{kind} ({n:,} chars)"]:
                if got != want:
                    ok = False
                    print(f"{kind} ({n:,} chars): eval_number gave {got!r}, not {want!r}")
    for kind in texts(8):
        short, long_ = (ours[f"{kind} ({n:,} chars)"][0] for n in sizes)
        growth = (long_ / sizes[1]) / max(short / sizes[0], 1e-12)
        met = growth <= GROWTH and long_ <= LONGEST
        ok = ok and met
        print(f"{kind}: time per character x{growth:.2f} at 8 times the length "
              f"(goal at most x{GROWTH:g}), {long_:.3f} s at {sizes[1]:,} characters "
              f"(goal at most {LONGEST:g} s){'' if met else '  MISSED'}")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
