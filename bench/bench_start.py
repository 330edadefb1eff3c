"""Window start-up as a new user sees it: from the start of ``bin/qorvane-gui`` (no
arguments: the splash, then the main window and the start window over it) in a fresh
settings folder to the start window shown, against a bare Tk root that imports the same
libraries (from the start of its interpreter to its root shown, watched alike), in fresh
interpreters of the same run, the two alternating (the package compiled first, as an
installed one is: no start compiles its modules).

Usage: /usr/bin/python3 bench/bench_start.py [--repeat N]

Needs a display (run under xvfb-run). The launcher runs untouched: the bench watches the
display from outside (bench/_xwatch.py: the viewable top-level windows, polled every 5 ms)
and takes the moments the main window ("... - Qorvane") and the start window ("Welcome
to Qorvane") become viewable, then ends the launcher. Reports every run, the best of N of
each and the window's time over the bare root's; the goal is the start window shown within
2 s of the launcher's start (a missed goal, or a run in which a window did not come,
exits 1).

Then the start window's first showing in a fresh settings folder (two recent projects),
the launcher run through its own file: the Tk thread's processor time from the start
window's call to the first moment it is viewable, and the longest gap between 10 ms beats
of an ``after`` heartbeat in the two seconds after (the pictures lit under the pointer come
in meanwhile); the window's own code runs as it is, the beats are only added to its event
loop; the worst of N runs of each, goals 0.15 s and 0.2 s.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile
import time

import _bytecode
import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
LAUNCHER = os.path.join(ROOT, "bin", "qorvane-gui")
GOAL = 2.0
# How long a launcher may take to show its start window before the run counts as failed.
LIMIT = 60.0
MAIN_TITLE, WELCOME_TITLE = " - Qorvane", "Welcome to Qorvane"
NAMES = {MAIN_TITLE: "the main window", WELCOME_TITLE: "the start window"}

BARE_TITLE = "Qorvane bench: bare root"
BARE = r"""
import tkinter as tk
root = tk.Tk()
root.title(%r)
import numpy, matplotlib
matplotlib.use("TkAgg")
import matplotlib.backends.backend_tkagg
from qorvane import _core
import qorvane.geometry
root.mainloop()
""" % BARE_TITLE

WELCOME = r"""
import os, runpy, sys, time
from qorvane.gui import _examples
called = _examples.Examples.start_window
def start_window(self):
    root = self.app.root
    c0 = time.thread_time()
    from qorvane.gui import welcomewin
    state = {"beats": []}
    def beat():
        now = time.perf_counter()
        if "shown" not in state:
            if any(isinstance(w, welcomewin.WelcomeWin) and w.winfo_viewable() for w in root.winfo_children()):
                state["shown"] = time.thread_time() - c0
                state["until"] = now + 2.0
                state["beats"].append(now)  # the gaps count from the moment it is seen shown
        else:
            state["beats"].append(now)
            if now >= state["until"]:
                b = state["beats"]
                print("%.4f %.4f" % (state["shown"], max(y - x for x, y in zip(b, b[1:]))), flush=True)
                os._exit(0)
        root.after(10, beat)
    root.after(10, beat)
    return called(self)
_examples.Examples.start_window = start_window
sys.argv = [sys.argv[1]]
runpy.run_path(sys.argv[0], run_name="__main__")
raise SystemExit("the start window was not shown")
"""
WELCOME_GOALS = (0.15, 0.2)


def new_user_env(env, home):
    """``env`` with every settings and cache folder in the fresh folder ``home``."""
    return dict(env, QORVANE_HOME=home, HOME=home, XDG_CACHE_HOME=os.path.join(home, ".cache"),
                XDG_CONFIG_HOME=os.path.join(home, ".config"))


def watch(cmd, env, cwd, display, titles):
    """{title: seconds from the start of the process ``cmd`` to its window of that title
    viewable on ``display``} for each of ``titles`` (a title ending in " - Qorvane" matches
    the main window of any project); the process is ended after, and RuntimeError names a
    window that did not come within LIMIT seconds."""
    t0 = time.perf_counter()
    proc = subprocess.Popen(cmd, env=env, cwd=cwd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                            text=True)
    seen = {}
    try:
        while len(seen) < len(titles):
            now = time.perf_counter() - t0
            if now > LIMIT or proc.poll() is not None:
                break
            for name in display.viewable():
                key = next((t for t in titles if name == t or t == MAIN_TITLE and name.endswith(t)), None)
                if key and key not in seen:
                    seen[key] = now
            time.sleep(0.005)
    finally:
        if proc.poll() is None:
            proc.kill()
        err = proc.communicate()[1]
    missing = [t for t in titles if t not in seen]
    if missing:
        raise RuntimeError(f"{NAMES.get(missing[0], missing[0])} was not shown within {LIMIT:g} s of its "
                           "process's start"
                           + (f": {err.strip().splitlines()[-1]}" if err.strip() else ""))
    return seen


def launch(env, display):
    """(seconds to the main window viewable, to the start window viewable) of one start of the
    launcher as a new user runs it, watched on ``display``; the launcher is ended after."""
    with tempfile.TemporaryDirectory() as home:
        try:
            seen = watch([sys.executable, LAUNCHER], new_user_env(env, home), home, display,
                         (MAIN_TITLE, WELCOME_TITLE))
        except RuntimeError as e:
            raise SystemExit(str(e)) from None
        return seen[MAIN_TITLE], seen[WELCOME_TITLE]


def bare_run(env, display):
    """Seconds from the start of a bare interpreter to its Tk root, with the libraries the window
    imports, viewable on ``display``: its clock and the launcher's start and stop alike."""
    try:
        return watch([sys.executable, "-c", BARE], env, ROOT, display, (BARE_TITLE,))[BARE_TITLE]
    except RuntimeError as e:
        raise SystemExit("the bare run failed: " + str(e)) from None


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
            out = subprocess.run([sys.executable, "-c", WELCOME, LAUNCHER],
                                 env=new_user_env(env, home), cwd=ROOT,
                                 capture_output=True, text=True, timeout=120,
                                 check=True).stdout
        shown, gap = (float(v) for v in out.split()[-2:])
        worst = [max(worst[0], shown), max(worst[1], gap)]
    return worst


def load():
    return "load {:.1f} {:.1f} {:.1f}".format(*os.getloadavg())


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the same runs")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        return _skip.not_checked("no display")
    import _xwatch
    display = _xwatch.Display()
    env = dict(os.environ, PYTHONPATH=ROOT)
    _bytecode.compile_package()  # as installed: no start compiles the package
    bare, main_shown, welcome_shown = [], [], []
    print(f"before: {load()}")
    for _ in range(args.repeat):
        with tempfile.TemporaryDirectory() as home:
            bare.append(bare_run(new_user_env(env, home), display))
        m, w = launch(env, display)
        main_shown.append(m)
        welcome_shown.append(w)
    print("bare Tk root with the libraries: " + " ".join("%.3f" % t for t in bare) + " s (best %.3f)" % min(bare))
    print("bin/qorvane-gui, new user: main window shown " + " ".join("%.3f" % t for t in main_shown)
          + " s (best %.3f), start window shown " % min(main_shown)
          + " ".join("%.3f" % t for t in welcome_shown) + " s (best %.3f)" % min(welcome_shown))
    window = min(welcome_shown)
    print("start window shown %.3f s, %.2f x the bare root; goal %.1f s: %s; %s"
          % (window, window / min(bare), GOAL, "met" if window < GOAL else "MISSED", load()))
    shown, gap = welcome(args.repeat, env)
    met = shown < WELCOME_GOALS[0] and gap < WELCOME_GOALS[1]
    print("start window: first showing %.3f s of the Tk thread, longest heartbeat gap "
          "%.3f s after (goals %.2f / %.2f s): %s; %s"
          % (shown, gap, WELCOME_GOALS[0], WELCOME_GOALS[1], "met" if met else "MISSED", load()))
    return 0 if window < GOAL and met else 1


if __name__ == "__main__":
    sys.exit(main())
