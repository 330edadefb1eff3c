"""Window start-up: from the start of ``qorvane-gui --no-splash`` to the main
window shown (its first idle moment with the root mapped), against a bare
Tk root that imports the same libraries, in fresh interpreters of the same
run. Each is timed in a fresh interpreter, so imports are not cached; the
two alternate.

Usage: /usr/bin/python3 bench/bench_start.py [--repeat N]

Needs a display (run under xvfb-run). Reports the best of N runs of each
and their difference; the goal is a window shown within 2 s (a missed goal
exits 1). The runs share a settings folder of their own at the defaults, so
the start window's pictures are painted ahead as on a user's first start; the
start window itself, which opens modal 300 ms after the main window, is not
opened in these runs (it would wait inside the timed ``update()`` of a slow
start).

Then the start window's first showing in a fresh settings folder (two recent
projects): the Tk thread's processor time from its call to the window shown,
and the longest gap between 10 ms beats of an ``after`` heartbeat in the two
seconds after (the pictures lit under the pointer come in meanwhile); the
worst of N runs of each, goals 0.15 s and 0.2 s.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOAL = 2.0

WINDOW = r"""
import time, tkinter as tk
t0 = time.perf_counter()
from qorvane.gui import _examples, start
_examples.Examples.start_window = lambda self: None
def shown(self, n=0):
    self.update()
    t = time.perf_counter() - t0
    if not self.winfo_ismapped():
        raise SystemExit("the main window was not shown at its first idle moment")
    print("%.4f" % t)
    self.destroy()
tk.Misc.mainloop = shown
start.main(["--no-splash"])
"""

BARE = r"""
import time, tkinter as tk
t0 = time.perf_counter()
root = tk.Tk()
import numpy, matplotlib
matplotlib.use("TkAgg")
import matplotlib.backends.backend_tkagg
from qorvane import _core
import qorvane.geometry
root.update()
print("%.4f" % (time.perf_counter() - t0))
root.destroy()
"""

WELCOME = r"""
import os, time
from qorvane.gui import _examples, start
called = _examples.Examples.start_window
def start_window(self):
    root = self.app.root
    beats = []
    def beat():
        beats.append(time.perf_counter())
        root.after(10, beat)
    from qorvane.gui import welcomewin
    c0 = time.thread_time()
    def run(w):
        w.update_idletasks()
        shown = time.thread_time() - c0
        root.after(10, beat)
        end = time.perf_counter() + 2.0
        while time.perf_counter() < end:
            w.update()
            time.sleep(0.002)
        gap = max(b - a for a, b in zip(beats, beats[1:]))
        print("%.4f %.4f" % (shown, gap), flush=True)
        os._exit(0)
    welcomewin.WelcomeWin.run = run
    return called(self)
_examples.Examples.start_window = start_window
start.main(["--no-splash"])
"""
WELCOME_GOALS = (0.15, 0.2)


def welcome(repeat, env):
    """The worst (first-show CPU, heartbeat gap) of ``repeat`` fresh start windows."""
    worst = [0.0, 0.0]
    for _ in range(repeat):
        with tempfile.TemporaryDirectory() as home:
            recent = []
            for name in ("a.qorvane", "b.qorvane"):
                recent.append(os.path.join(home, name))
                open(recent[-1], "w").close()
            with open(os.path.join(home, "settings.json"), "w", encoding="utf-8") as f:
                json.dump({"recent": recent}, f)
            out = subprocess.run([sys.executable, "-c", WELCOME],
                                 env=dict(env, QORVANE_HOME=home), cwd=ROOT,
                                 capture_output=True, text=True, timeout=120,
                                 check=True).stdout
        shown, gap = (float(v) for v in out.split()[-2:])
        worst = [max(worst[0], shown), max(worst[1], gap)]
    return worst


def best(codes, repeat, env):
    """{name: best seconds of ``repeat`` fresh interpreters} of the codes {name: script},
    their runs alternating (a busy spell of the machine slows each alike)."""
    times = {name: [] for name in codes}
    for _ in range(repeat):
        for name, code in codes.items():
            run = subprocess.run([sys.executable, "-c", code], env=env, cwd=ROOT,
                                 capture_output=True, text=True, timeout=120)
            if run.returncode != 0:
                raise SystemExit(f"the {name} run failed: "
                                 + " ".join((run.stderr or run.stdout).strip().splitlines()[-1:]))
            times[name].append(float(run.stdout.split()[-1]))
    return {name: min(t) for name, t in times.items()}


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the same runs")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        return _skip.not_checked("no display")
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, QORVANE_HOME=home, PYTHONPATH=ROOT)
        got = best({"bare": BARE, "window": WINDOW}, args.repeat, env)
        bare, window = got["bare"], got["window"]
    print("bare Tk root with the libraries: %.3f s" % bare)
    print("qorvane-gui --no-splash to window shown: %.3f s (window build %.3f s)"
          % (window, window - bare))
    print("goal %.1f s: %s" % (GOAL, "met" if window < GOAL else "MISSED"))
    shown, gap = welcome(args.repeat, env)
    met = shown < WELCOME_GOALS[0] and gap < WELCOME_GOALS[1]
    print("start window: first showing %.3f s of the Tk thread, longest heartbeat gap "
          "%.3f s after (goals %.2f / %.2f s): %s"
          % (shown, gap, WELCOME_GOALS[0], WELCOME_GOALS[1], "met" if met else "MISSED"))
    return 0 if window < GOAL and met else 1


if __name__ == "__main__":
    sys.exit(main())
