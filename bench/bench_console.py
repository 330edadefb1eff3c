"""Console start: ``python -m qorvane --version`` against ``python -c "import qorvane"``,
each the best of N fresh interpreters of the same run, the two in turn; the goal is at
most 0.1 s more.

Usage: /usr/bin/python3 bench/bench_console.py [--repeat N]
"""

import argparse
import os
import subprocess
import sys
import time

import _bytecode

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
sys.path.insert(0, ROOT)
GOAL = 0.1


def run(args, env):
    """(seconds of one fresh interpreter running ``args``, its output)."""
    t0 = time.perf_counter()
    out = subprocess.run([sys.executable, *args], env=env, cwd=ROOT, capture_output=True,
                         text=True, timeout=60, check=True).stdout
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=7)
    ap.add_argument("--build", help="ignored")
    ap.add_argument("--quick", action="store_true", help="fewer runs")
    args = ap.parse_args()
    repeat = 3 if args.quick else args.repeat
    env = dict(os.environ, PYTHONPATH=ROOT)
    _bytecode.compile_package()  # as installed: no run compiles the package
    bares, versions = [], []
    for _ in range(repeat):  # the two in turn
        bares.append(run(["-c", "import qorvane"], env))
        versions.append(run(["-m", "qorvane", "--version"], env))
    bare = min(t for t, _ in bares)
    version = min(t for t, _ in versions)
    from qorvane._version import version as expected
    said = next((out for _, out in versions if expected not in out), None)
    if said is not None:
        # a console that printed no version (or nothing at all) did not do what is timed
        print(f"python -m qorvane --version printed {said.strip()[:80]!r}, not the version {expected}")
        return 1
    print("import qorvane:              %.3f s" % bare)
    print("python -m qorvane --version: %.3f s (+%.3f s, goal at most +%.1f s)"
          % (version, version - bare, GOAL))
    return 0 if version - bare <= GOAL else 1


if __name__ == "__main__":
    sys.exit(main())
