"""Run every benchmark: each bench/bench_*.py script in turn.

Usage: /usr/bin/python3 bench/run.py [--build DIR] [--quick] [NAME ...]

Each script receives ``--build DIR`` (the folder holding the benchmark
executables built with -DQOR_BENCH=ON) and prints its own table with the
ratio against a reference measured in the same run. A script exits non-zero
on a missed goal and on a goal it could not check (no anchor, a failed run,
answers that differ). With ``--quick`` it judges the goals of the rows it
runs as a full run does and names the rows it leaves out, whose goals are
then neither checked nor counted as missed.
"""

import argparse
import glob
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--build", default=os.path.join(HERE, "..", "build-bench"))
    ap.add_argument("--quick", action="store_true", help="smaller problems")
    ap.add_argument("names", nargs="*", help="run only these benchmarks")
    args = ap.parse_args()
    scripts = sorted(glob.glob(os.path.join(HERE, "bench_*.py")))
    if args.names:
        scripts = [s for s in scripts if any(n in os.path.basename(s) for n in args.names)]
    failed = []
    for script in scripts:
        print(f"== {os.path.basename(script)}", flush=True)
        cmd = [sys.executable, script, "--build", os.path.abspath(args.build)]
        if args.quick:
            cmd.append("--quick")
        if subprocess.call(cmd) != 0:
            failed.append(os.path.basename(script))
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
