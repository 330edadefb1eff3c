"""The window's own stalls: the longest gap of a 20 ms ``after`` heartbeat
while the window (started as ``qorvane-gui`` starts it) does one thing, and
the CPU time its Tk thread spent in that gap (``time.thread_time``).

Usage: xvfb-run -a -s "-screen 0 1920x1080x24 -dpi 96" /usr/bin/python3 \
           bench/bench_window.py [--cpu N] [--only NAME ...]

Each path runs in a fresh process (the package compiled first, as an installed one
is) pinned to one CPU (``--cpu``, default the last one this process may use), so
that the solver, Gmsh and export workers compete with the window as they do on a
one-CPU machine:

- open-example: opening the lid-driven cavity (example 7) and meshing it;
- open-step: opening the cantilever imported from STEP (example 11), its file probed
  by Gmsh first, and meshing it;
- flow-start: Solve on the cavity, up to the first residuals drawn;
- flow-result: the cavity solved from Solve on, up to its result shown;
- step-change: the cooling fin's steps one after the other;
- tutorial-steel: the plate-with-a-hole tutorial walked to its material step,
  then Library... and the structural steel picked from the list;
- theme: the dark theme, and back to the light one once it is shown;
- import-probe: File > Import of a 0.4 kB BREP file that declares 2e9 locations,
  up to the sentence that refuses it (Gmsh reads it for about a minute);
- export-pdf, export-svg, export-csv, export-vtk: a static result on an
  85,491-node mesh written (the solve itself is not timed);
- gl-pdf, gl-svg: the OpenGL view of a static 3D result (a 100 x 20 x 10 hex
  block) saved as a picture, its scene drawn by Matplotlib for the file;
- sheet-pdf, sheet-png: the angle bracket example's drawing sheet (five views,
  a section) saved from the Drawing workspace;
- section-large: a thermal result on a 100 x 50 x 50 hex box (the solve is not
  timed), the results panel's section ticked (the plane x = 0.5 m) and drawn in place.

The goal is no callback of the window's own above 0.3 s of its thread's CPU;
a path that misses it, or ends in an error box (or, for import-probe, without the
box that refuses the file; for theme, without the dark theme and then the light one held
and painted; for step-change, without each step shown as it is chosen; for section-large,
without the plane x = 0.5 m in place in the view's title and its figure painted after the
tick; for an export, without its file of the kind asked, a table of a row per node or a VTK
file of a point per node), makes the bench exit with 1. No other program does
this job, so there is no anchor and no ratio.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

import _bytecode
import _skip

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
GOAL_CPU = 0.3

CHILD = r"""
import json, os, re, sys, time, tkinter as tk
path_name, out = sys.argv[1], sys.argv[2]
from qorvane.gui import app as app_mod, start
made = []
real_init = app_mod.App.__init__
def init(self, *a, **kw):
    made.append(self)
    real_init(self, *a, **kw)
app_mod.App.__init__ = init
from tests.gui._appwin import Boxes
from tkinter import filedialog, messagebox
boxes = Boxes()
for name in ("showinfo", "showerror", "showwarning", "askyesno", "askyesnocancel",
             "askokcancel"):
    setattr(messagebox, name, boxes.make(name))
for name in ("askopenfilename", "asksaveasfilename", "askdirectory"):
    setattr(filedialog, name, boxes.make(name))

# the costliest Tk callback of the measured stretch, by its Python function
slowest = [0.0, ""]
real_call = tk.CallWrapper.__call__
def timed_call(self, *args):
    c = time.thread_time()
    try:
        return real_call(self, *args)
    finally:
        spent = time.thread_time() - c
        if spent > slowest[0]:
            f = self.func
            # an ``after`` job is a closure around the real callback, its ``func`` (tkinter's own,
            # or the window's timers' wrapper, whose first callable cell is its bookkeeping)
            while getattr(f, "__qualname__", "").endswith(".callit"):
                cells = dict(zip(f.__code__.co_freevars, f.__closure__ or ()))
                if "func" not in cells or not callable(cells["func"].cell_contents):
                    break
                f = cells["func"].cell_contents
            f = getattr(f, "__func__", f)
            slowest[:] = [spent, getattr(f, "__qualname__", repr(f))]
tk.CallWrapper.__call__ = timed_call

beats = []
def beat(root):
    beats.append((time.monotonic(), time.thread_time()))
    root.after(20, beat, root)

def pump(root, ready, seconds=600):
    end = time.monotonic() + seconds
    while time.monotonic() < end and not ready():
        root.update()
        time.sleep(0.002)
    if not ready():
        raise SystemExit("the path did not end within %d s" % seconds)

def settle(root, seconds=1.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        root.update()
        time.sleep(0.002)

def measured(root, act, ready):
    settle(root, 0.5)
    slowest[:] = [0.0, ""]
    del beats[:]
    root.after(20, beat, root)
    root.after(30, act)
    pump(root, lambda: beats and len(beats) > 2 and ready())
    settle(root, 0.5)
    gaps = [(b[0] - a[0], b[1] - a[1]) for a, b in zip(beats, beats[1:])]
    gap, cpu = max(gaps)
    return {"gap": gap - 0.02, "cpu": max(c for _g, c in gaps), "gap_cpu": cpu,
            "slowest": "%s %.3f s" % (slowest[1], slowest[0])}

def written(path):
    # what the exported file holds: its kind by its first bytes, and the rows of a table or
    # the points of a VTK file
    with open(path, "rb") as f:
        data = f.read()
    head = data[:512]
    kind = ("pdf" if head.startswith(b"%PDF") else "png" if head.startswith(b"\x89PNG") else
            "svg" if b"<svg" in head else "vtk" if head.startswith(b"# vtk DataFile") else "csv")
    text = data.decode("latin-1") if kind in ("csv", "vtk") else ""
    rows = sum(1 for line in text.splitlines()[1:] if line.strip()) if kind == "csv" else None
    points = re.search(r"^POINTS (\d+)", text, re.M) if kind == "vtk" else None
    return {"kind": kind, "bytes": len(data), "rows": rows,
            "points": int(points.group(1)) if points else None}

def drive(root, n=0):
    app = made[0]
    app.examples.tutorial = None
    res = {}
    if path_name == "open-example":
        res = measured(root, lambda: app.examples.open_template(6),
                       lambda: app.mesh is not None and not app.meshing)
    elif path_name == "open-step":
        from qorvane.gui import templates
        i = next(k for k, t in enumerate(templates.TEMPLATES) if t[2] is templates.step_beam_3d)
        res = measured(root, lambda: app.examples.open_template(i),
                       lambda: app.mesh is not None and not app.meshing and app.step == "loads")
    elif path_name in ("flow-start", "flow-result"):
        app.examples.open_template(6)
        pump(root, lambda: app.mesh is not None and not app.meshing)
        if path_name == "flow-start":
            res = measured(root, app.solve, lambda: len(app.runs.residuals) > 0)
            app.stop()
            pump(root, lambda: app.proc is None)
        else:
            # the whole run, from Solve on: the cavity can end within the settling
            # time a measurement begins with, and its result would arrive unmeasured
            res = measured(root, app.solve, lambda: app.proc is None and app.step == "results")
    elif path_name == "step-change":
        app.examples.open_template(5)
        pump(root, lambda: app.mesh is not None and not app.meshing)
        order = ["analysis", "geometry", "material", "mesh", "loads", "solve", "loads", "mesh"]
        todo, shown = list(order), []
        def nxt():
            if todo:
                app.go_step(todo.pop(0))
                shown.append(app.step)
                root.after(200, nxt)
        res = measured(root, nxt, lambda: not todo)
        res["steps"], res["asked"] = shown, order
    elif path_name == "tutorial-steel":
        # the plate with a hole as a user walks it: each step done, then at the
        # material step Library... and the structural steel picked in its list
        app.start_tutorial(0)
        w = app.examples.tutorial
        while w.tut["steps"][w.i]["step"] != "material":
            w.do_step()
            pump(root, lambda: app.mesh is not None and not app.meshing
                 if w.tut["steps"][w.i].get("mesh") else True)
            w.go(1)
        settle(root, 1.0)
        picked = []

        def pick():
            from qorvane.gui.library import LibraryDialog   # imported by Library... itself
            dialogs = [d for d in root.winfo_children() if isinstance(d, LibraryDialog)]
            if not dialogs or not dialogs[0].winfo_ismapped():
                root.after(20, pick)
                return
            d = dialogs[0]
            for iid, m in d.items.items():
                if m["name"].startswith("Structural steel"):
                    d.tree.selection_set(iid)
                    d.tree.see(iid)
            root.after(300, lambda: (d.use(), picked.append(1)))

        def act():
            root.after(20, pick)
            app.panel.open_library()

        res = measured(root, act, lambda: picked and
                       app.project["material"]["name"].startswith("Structural steel"))
    elif path_name == "theme":
        app.examples.open_template(0)
        pump(root, lambda: app.mesh is not None and not app.meshing)
        # back to the light theme 300 ms after the dark one is on the screen, as a
        # user who sees it does
        live, done, shown = app.live_settings, [], []
        from qorvane.gui.widgets import PAL

        def after_rebuild(then):
            if getattr(live, "rebuilding", False):
                root.after(20, after_rebuild, then)
            else:
                # the theme the window holds and paints once the rebuild has ended
                shown.append([app.settings.get("theme"), PAL.get("theme")])
                root.after(300, then)

        def flagged():
            live.set_theme("dark")
            after_rebuild(lambda: (live.set_theme("light"),
                                   after_rebuild(lambda: done.append(1))))
        res = measured(root, flagged, lambda: done)
        res["themes"] = shown
    elif path_name == "import-probe":
        path = os.path.join(os.path.dirname(out), "locations.brep")
        with open(path, "w") as f:
            f.write(LOCATIONS_BREP)
        started = []

        def act():
            started.append(1)
            app.import_geometry(path)
        res = measured(root, act, lambda: started and app.geometry_files.probing is None)
        res["refused"] = [c for c in boxes.calls if c[0] == "showerror"] != []
        boxes.calls[:] = [c for c in boxes.calls if c[0] != "showerror"]
    elif path_name.startswith("sheet-"):
        from qorvane.gui.templates import TEMPLATES
        app.examples.open_template(next(i for i, t in enumerate(TEMPLATES)
                                        if t[0].startswith("Angle bracket from the design")))
        pump(root, lambda: app.mesh is not None and not app.meshing)
        app.switch_workspace("drawing")
        ws = app.panel.ws
        pump(root, lambda: getattr(ws, "sheet", None) is not None and ws.sheet.sheet is not None
             and not ws.sheet.surface.busy)
        settle(root, 1.0)
        ds = ws.sheet
        target = os.path.join(os.path.dirname(out), "sheet." + path_name.split("-")[-1])
        boxes.answers["asksaveasfilename"] = target
        res = measured(root, lambda: ds.export(os.path.splitext(target)[1]),
                       lambda: os.path.exists(target) and getattr(ds, "_saving", None) is None)
        res["written"] = written(target)
    elif path_name == "section-large":
        from qorvane.gui import project as P
        p = P.new_project("thermal", 3)
        p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.5, "lz": 0.5}
        p["bcs"] = {"left": {"type": "temperature", "t": "100"},
                    "right": {"type": "temperature", "t": "0"}}
        p["mesh"].update(element="hex8", nx=100, ny=50, nz=50)
        app.load_project(p, None)
        app.solve(wait=True)
        assert app.result is not None, boxes.calls
        app.show_step("results")
        settle(root, 1.0)
        painted, draws = [], []
        from matplotlib.backends.backend_tkagg import FigureCanvasTkAgg
        real_draw = FigureCanvasTkAgg.draw

        def draw(canvas):  # each figure painted, in turn
            real_draw(canvas)
            draws.append(canvas.figure)
        FigureCanvasTkAgg.draw = draw

        def widgets(w):
            yield w
            for c in w.winfo_children():
                yield from widgets(c)

        def shown():
            # what the view holds once painted: its title, the section asked for, and
            # whether its figure was painted since the tick
            v = app.viewer
            t = getattr(v, "_title3d", None)
            return {"title": t.get_text() if t is not None else "",
                    "section": app.view_state.get("section"),
                    "drawn": any(f is v.fig for f in draws)}

        def act():
            # the results panel's "Cut the model with a plane" ticked, as a click ticks it
            panel = app.panel
            del draws[:]
            next(w for w in widgets(root) if w.winfo_class() == "TCheckbutton"
                 and str(w.cget("variable")) == str(panel.sec_on)).invoke()
            root.after_idle(lambda: root.after_idle(painted.append, 1))
        # to the view's figure painted after the tick (Matplotlib paints it later than the
        # idle tasks the tick leaves)
        res = measured(root, act, lambda: painted and any(f is app.viewer.fig for f in draws))
        res["nodes"] = app.result_mesh.n_nodes
        res["section"] = shown()
    else:
        from qorvane.gui import project as P
        if path_name.startswith("gl-"):
            p = P.new_project("static", 3)
            p["geometry"]["simple"] = {"lx": 1.0, "ly": 0.2, "lz": 0.1}
            p["mesh"].update(nx=100, ny=20, nz=10)
        else:
            p = P.new_project("static", 2)
            p["geometry"]["simple"].update(lx=1.0, ly=0.5)
            p["mesh"].update(element="quad4", nx=412, ny=206)
        p["bcs"] = {"left": {"type": "fixed"}, "right": {"type": "force", "fy": -1000.0}}
        app.load_project(p, None)
        app.solve(wait=True)
        assert app.result is not None, boxes.calls
        app.show_step("results")
        settle(root, 1.0)
        if path_name.startswith("gl-"):
            stage = app.viewer.stage
            pump(root, lambda: stage.gl is not None and (stage.gl.ready or stage.gl.failed), 30)
            if not stage.gl_active:
                raise SystemExit("no OpenGL view on this display")
            settle(root, 0.5)
        ext = path_name.split("-")[-1]
        target = os.path.join(os.path.dirname(out), "result." + ext)
        boxes.answers["asksaveasfilename"] = target
        act = {"pdf": app.save_image, "svg": app.save_image, "csv": app.export_csv,
               "vtk": app.export_vtk}[ext]
        res = measured(root, act, lambda: os.path.exists(target) and app.exports.running is None)
        res["nodes"] = app.result_mesh.n_nodes
        res["written"] = written(target)
    res["errors"] = [c for c in boxes.calls if c[0] == "showerror"]
    with open(out, "w") as f:
        json.dump(res, f)
    root.destroy()

# a BREP whose header declares 2e9 locations: Gmsh reads it for about a minute
LOCATIONS_BREP = ("DBRep_DrawableShape\n\nCASCADE Topology V1, (c) Matra-Datavision\n"
                  "Locations 2000000000\n1\n"
                  + "".join("  " + "  ".join("1" if i == j else "0" for j in range(4)) + " \n"
                            for i in range(3))
                  + "Curve2ds 0\nCurves 0\nPolygon3D 0\nPolygonOnTriangulations 0\n"
                  "Surfaces 0\nTriangulations 0\n\nTShapes 0\n\n+0 0 \n")

tk.Misc.mainloop = drive
from qorvane.gui import settings as settings_mod
s = settings_mod.load()
s.update(start_window=False, theme="light")
settings_mod.save(s)
start.main(["--no-splash"])
"""

PATHS = ("open-example", "open-step", "flow-start", "flow-result", "step-change",
         "tutorial-steel", "theme", "import-probe", "export-pdf", "export-svg", "export-csv",
         "export-vtk", "gl-pdf", "gl-svg", "sheet-pdf", "sheet-png", "section-large")


def section_shown(rec):
    """Whether the section-large path's record (title, section state, drawn) is of the plane
    x = 0.5 m shown in place and painted."""
    if not isinstance(rec, dict):
        return False
    sec = rec.get("section") or {}
    return (rec.get("drawn") is True and " on the section x = " in str(rec.get("title"))
            and sec.get("on") is True and sec.get("axis") == "x" and sec.get("value") == 0.5
            and not sec.get("flat"))


def export_faults(name, rec):
    """What an export path's file (``written`` of the record ``rec``) lacks: a file of the
    kind asked, and a table of a row per node or a VTK file of a point per node."""
    if not name.startswith(("export-", "gl-", "sheet-")):
        return ""
    w, ext = rec.get("written"), name.rsplit("-", 1)[1]
    if not isinstance(w, dict) or w.get("kind") != ext or not w.get("bytes"):
        return "the file written is no %s file" % ext.upper()
    if ext not in ("csv", "vtk"):
        return ""
    held = w.get("rows") if ext == "csv" else w.get("points")
    if held != rec.get("nodes"):
        return "the file holds %s %s of the %s nodes" % (
            held, "rows" if ext == "csv" else "points", rec.get("nodes"))
    return ""


def run(name, cpu, home):
    out = os.path.join(home, name + ".json")
    env = dict(os.environ, QORVANE_HOME=os.path.join(home, "home-" + name), PYTHONPATH=ROOT,
               OMP_NUM_THREADS="1")
    proc = subprocess.run(["taskset", "-c", str(cpu), sys.executable, "-c", CHILD, name, out],
                          cwd=ROOT, env=env, capture_output=True, text=True, timeout=900)
    if proc.returncode != 0 or not os.path.exists(out):
        return {"failed": (proc.stderr or proc.stdout).strip().splitlines()[-1:]}
    with open(out) as f:
        return json.load(f)


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--cpu", type=int, default=max(os.sched_getaffinity(0)))
    ap.add_argument("--only", nargs="*", choices=PATHS)
    ap.add_argument("--quick", action="store_true", help="accepted for bench/run.py; the same paths")
    ap.add_argument("--build", help="ignored: accepted for bench/run.py (no compiled benchmark here)")
    args = ap.parse_args()
    if not os.environ.get("DISPLAY"):
        return _skip.not_checked("no display")
    missed = False
    _bytecode.compile_package()  # as installed: no callback compiles a module it loads
    print("%-14s %10s %14s %12s" % ("path", "gap (s)", "its CPU (s)", "max CPU (s)"))
    with tempfile.TemporaryDirectory() as home:
        for name in args.only or PATHS:
            r = run(name, args.cpu, home)
            if "failed" in r:
                print("%-14s failed: %s" % (name, " ".join(r["failed"])))
                missed = True
                continue
            # the probe's path ends in the sentence that refuses the file: a path that ended
            # otherwise did not do what is timed
            unrefused = name == "import-probe" and not r.get("refused")
            # the theme's path is the dark theme shown, then the light one: a change that
            # rebuilt nothing, or to another look, is not what is timed
            unthemed = name == "theme" and r.get("themes") != [["dark", "dark"], ["light", "light"]]
            # and the steps' path each step asked for shown
            unstepped = name == "step-change" and r.get("steps") != r.get("asked")
            # and the section's path the plane x = 0.5 m drawn in place
            unsectioned = name == "section-large" and not section_shown(r.get("section"))
            # and an export's path its file written, holding the result
            unwritten = export_faults(name, r)
            ok = (r["cpu"] <= GOAL_CPU and not r["errors"] and not unrefused and not unthemed
                  and not unstepped and not unsectioned and not unwritten)
            missed |= not ok
            print("%-14s %10.3f %14.3f %12.3f  %s%s%s%s%s%s" % (
                name, r["gap"], r["gap_cpu"], r["cpu"], "met" if ok else "MISSED",
                "  (%d nodes)" % r["nodes"] if "nodes" in r else "",
                "  (the file refused in a box)" if r.get("refused") else
                "  (the file was not refused)" if unrefused else
                "  (the themes shown were %s, not dark then light)" % r.get("themes") if unthemed else
                "  (the steps shown were %s, not %s)" % (r.get("steps"), r.get("asked")) if unstepped else
                "  (the view showed %s, not the section x = 0.5 m drawn)" % r.get("section") if unsectioned else "",
                "  (%s)" % unwritten if unwritten else "",
                "  slowest callback: %s" % r["slowest"],
                "  errors: %s" % r["errors"] if r["errors"] else ""))
    print("goal: no callback above %.1f s of the Tk thread's CPU on one CPU" % GOAL_CPU)
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
